#!/usr/bin/python3
"""Reads a textfile of qv-status with the Prometheus client's own parser and
prints its metrics as one JSON document, for the tests to hold against the
report: each family by name with its type, its help and its samples, a
sample by its labels ("group=shims", or "" for none). A file the parser
refuses, or a family or sample given twice, ends it with status 1.
    read_textfile.py FILE
"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    families = {}
    try:
        for family in text_string_to_metric_families(text):
            if family.name in families:
                sys.exit(f"{family.name}: given twice")
            samples = {}
            for sample in family.samples:
                key = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
                if sample.name != family.name or key in samples:
                    sys.exit(f"{sample.name} {key}: not one sample of {family.name}")
                samples[key] = sample.value
            families[family.name] = {
                "type": family.type,
                "help": family.documentation,
                "samples": samples,
            }
    except ValueError as e:
        sys.exit(f"not in the text format: {e}")
    json.dump(families, sys.stdout)


main()
