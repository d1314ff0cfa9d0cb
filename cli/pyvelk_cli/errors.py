"""The failures the tool reports, each with the exit code it ends with."""

import sys

# Exit codes, as the help of every subcommand lists them.
EXIT_DONE = 0
EXIT_MODULE = 1       # a module answered with a signal, or did not answer
EXIT_USAGE = 2        # bad usage or input
EXIT_DEVICE = 3       # the device file failed
EXIT_INTERRUPTED = 130

EXIT_CODES_HELP = ("exit codes: 0 done; 1 a module answered with a signal (BUSY included) "
                   "or did not answer; 2 bad usage or input; 3 the device file failed; "
                   "130 interrupted (Ctrl-C)")


class CliError(Exception):
    """A failure told to the user in one line; `code` is the exit code."""

    code = EXIT_USAGE

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class UsageError(CliError):
    code = EXIT_USAGE


class DeviceError(CliError):
    code = EXIT_DEVICE


class ModuleError(CliError):
    code = EXIT_MODULE


class Interrupted(Exception):
    """Ctrl-C arrived; the command ends cleanly with exit code 130."""


class Report:
    """The tool's one-line messages on stderr, which --quiet silences; a
    usage error is told even then, since the command did not run."""

    def __init__(self):
        self.quiet = False

    def __call__(self, message, code=None):
        if not self.quiet or code == EXIT_USAGE:
            print(f"pyvelk: {message}", file=sys.stderr, flush=True)


REPORT = Report()
