"""Counts words in the files given on the command line."""
import sys


def count_words(path):
    with open(path, encoding="utf-8") as handle:
        return sum(len(line.split()) for line in handle)


if __name__ == "__main__":
    for name in sys.argv[1:]:
        print(f"{count_words(name):8d} {name}")
