"""`python -m quelvarn_cli`: the same as the `quelvarn` command."""
from quelvarn_cli import main

raise SystemExit(main())
