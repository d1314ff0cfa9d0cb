"""completion: the shell code that completes pyvelk's arguments."""

from .errors import EXIT_DONE, UsageError


def run(args, out):
    try:
        import argcomplete
    except ImportError:
        raise UsageError("completion needs argcomplete, which pyvelk installs with itself: "
                         "pip install argcomplete") from None

    print(argcomplete.shellcode(["pyvelk"], shell=args.shell), end="")
    return EXIT_DONE


def add_parsers(subcommands):
    sub = subcommands.add(
        "completion", "print the shell code that completes pyvelk's arguments", [
            "eval \"$(pyvelk completion bash)\"      # in ~/.bashrc",
            "eval \"$(pyvelk completion zsh)\"       # in ~/.zshrc, after compinit"], run,
        "Print the code that makes bash or zsh complete pyvelk's subcommands, options and "
        "choices with the Tab key. Put the eval line of your shell into its start-up file.",
        parents=())
    sub.add_argument("shell", choices=("bash", "zsh"), metavar="SHELL", help="bash or zsh")
