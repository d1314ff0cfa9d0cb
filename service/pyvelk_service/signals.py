"""The system's signal table: what each signal a module can send means.

It lives here, below the command-line tool and the service's extras, so
that the tool, the web page and the service explain a signal in the same
words. It needs nothing beyond the standard library.
"""

# Abbreviation -> message, as the module's own table has them (the UND
# message ends in a space there too).
SIGNAL_MESSAGES = {
    "ACK": "Successful data transmission",
    "NOD": "Required data are not ready",
    "ACN": "This command does not exist",
    "ACY": "Acknowledgement of existing command",
    "ACW": "Command can't be executed now",
    "DSC": "Module doesn't respond",
    "NAK": "Broken packet was received",
    "COL": "Transmission error or packets collision",
    "UND": "Unexpected data instead of signal ",
    "EER": "General exchange error",
}
