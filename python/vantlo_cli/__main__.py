"""`python -m vantlo_cli` runs the `vantlo` command."""

import sys

from vantlo_cli import main

sys.exit(main())
