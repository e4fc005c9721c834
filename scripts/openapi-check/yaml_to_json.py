#!/usr/bin/env python3
"""Reads a YAML document the way a YAML 1.1 reader does (PyYAML) and writes it as JSON."""
import json
import sys

import yaml

try:
    json.dump(yaml.safe_load(sys.stdin), sys.stdout, ensure_ascii=False)
except TypeError as e:  # a scalar read as a date, or another non-JSON value
    sys.exit(f"openapi: the YAML holds a value JSON cannot: {e}")
