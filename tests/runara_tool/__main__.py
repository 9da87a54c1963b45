"""`python -m tests.runara_tool`: runs the benchmark and regression tool's command line."""
from .main import main

main(prog="python -m " + __package__)
