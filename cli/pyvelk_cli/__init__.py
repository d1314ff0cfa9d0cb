"""pyvelk: the command-line tool for a bus of modules behind a serial adapter.

Subcommands: ports, doctor, scan, ask, send, data, raw, watch, clone; run
`pyvelk --help` or `pyvelk SUBCOMMAND --help`. The tool is built on the
pyvelk extension; `import pyvelk` itself does not import this package.
"""
