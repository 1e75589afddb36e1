"""The validator of record for the grammar writer's differential test.
Reads [{"schema": TEXT, "instance": TEXT, "dialect": NAME or null}] on
standard input and prints, for each, whether the instance is valid: a JSON
list of booleans. Formats are checked for exactly the ones the grammar writer
checks; every other format is an annotation, as draft 2020-12 has it."""

import json
import sys

import jsonschema
from jsonschema import Draft7Validator, Draft202012Validator, FormatChecker

CHECKED_FORMATS = ["date", "time", "date-time", "uuid", "ipv4", "email"]
DIALECTS = {"draft-07": Draft7Validator, "2020-12": Draft202012Validator}


def checker_of(dialect):
    """The dialect's own format checks (draft 3's "time" differs), only ours
    (draft 7 has no "uuid")."""
    checks = dialect.FORMAT_CHECKER.checkers
    if "date-time" not in checks:
        sys.exit("validate.py: jsonschema cannot check date-time: is rfc3339-validator installed?")
    checker = FormatChecker(formats=())
    checker.checkers = {name: checks[name] for name in CHECKED_FORMATS if name in checks}
    return checker


def main():
    verdicts = []
    for case in json.load(sys.stdin):
        schema = json.loads(case["schema"])
        dialect = DIALECTS.get(case.get("dialect")) or jsonschema.validators.validator_for(
            schema, default=Draft202012Validator)
        dialect.check_schema(schema)
        validator = dialect(schema, format_checker=checker_of(dialect))
        verdicts.append(validator.is_valid(json.loads(case["instance"])))
    json.dump(verdicts, sys.stdout)


main()
