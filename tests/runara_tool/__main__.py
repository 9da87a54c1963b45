from .main import main

main(prog="python -m " + __package__)
