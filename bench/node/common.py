"""What the node benchmarks share: the system tests' harness and peer, and
the build to measure."""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))


def parser(doc):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default: build/)")
    return ap


def use_build(build):
    os.environ["TESSRA_BIN_DIR"] = os.path.join(os.path.abspath(build), "bin")
