import sys

from vantrel.cli import main

# Guarded: worker processes started by `translate --jobs` import this module.
if __name__ == "__main__":
    sys.exit(main())
