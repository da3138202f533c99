#!/usr/bin/env python3
"""Checks the JSON Schemas that `orvane-build schema` prints against the
program's own readers: every example validates, every document of the table
below is refused by both the reader and the schema, and the valid odd cases
are accepted by both.

    schema_test.py ORVANE_BUILD SOURCE_DIR
"""
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema
import yaml

BIN, SOURCE = sys.argv[1], pathlib.Path(sys.argv[2])

BASE = "base: localhost/busybox\n"

# (name, text): KImagefiles the reader refuses while reading.
WRONG_KIMAGEFILES = [
    ("misspelt top-level key", BASE + "entrypont: [sh]\n"),
    ("misspelt step key", BASE + "steps:\n  - rn: echo hi\n"),
    ("number as a command", BASE + "steps:\n  - run: 123\n"),
    ("mapping as a command", BASE + "cmd: {a: b}\n"),
    ("quoted port", BASE + 'expose: "8080"\n'),
    ("port out of range", BASE + "expose: 70000\n"),
    ("port in a list out of range", BASE + "expose: [80, 65536]\n"),
    ("cache mount without target",
     BASE + "steps:\n  - run: make\n    cache:\n      - id: c\n"),
    ("health check without cmd", BASE + "healthcheck: {retries: 3}\n"),
    ("negative retries", BASE + "healthcheck: {cmd: true, retries: -1}\n"),
    ("both workdir and context", "build: {workdir: a, context: b}\n"),
    ("sequence as a build", "build: [a, b]\n"),
    ("misspelt key in a build", "build: {context: ./app, fiel: Dockerfile}\n"),
    ("text as a boolean",
     BASE + 'steps:\n  - run: make\n    cache:\n      - {target: /c, readonly: "true"}\n'),
    ("list where a map belongs", BASE + "labels: [a, b]\n"),
    ("unknown key in a stage", "stages:\n  one:\n    base: x\n    bse: y\n"),
    ("unknown key in wasm", "wasm: {target: preview2, optimise: true}\n"),
]

# (name, text): manifests the reader refuses.
WRONG_PIPELINES = [
    ("no images", "version: 1\n"),
    ("misspelt image key", "images:\n  a:\n    file: D\n    depend_on: [b]\n"),
    ("image without file", "images:\n  a:\n    context: .\n"),
    ("unknown top-level key", "images:\n  a: {file: D}\nimage: {}\n"),
    ("text as a boolean", 'defaults: {no_cache: "true"}\nimages:\n  a: {file: D}\n'),
    ("unknown push key", "push: {after: true}\nimages:\n  a: {file: D}\n"),
    ("mapping as tags", "images:\n  a: {file: D, tags: {x: y}}\n"),
    ("unknown scheduler", "scheduler: {type: pbs}\nimages:\n  a: {file: D}\n"),
]

# Valid, if unusual: both must accept these.
VALID_KIMAGEFILES = [
    ("number as text", BASE + "version: 1\nuser: 1000\n"),
    ("empty step env", BASE + "steps:\n  - env: {}\n"),
    ("build with context", "build: {context: ./app, file: Dockerfile}\n"),
    ("ports of both forms", BASE + 'expose: [80, "443/tcp"]\n'),
    ("empty lists and nulls", BASE + "steps:\nworkdir: ~\n"),
]
VALID_PIPELINES = [
    ("only images", "images:\n  a:\n    file: D\n"),
    ("slurm scheduler", "scheduler: {type: slurm, partition: p, sbatch_args: [-N1]}\n"
     "registry: localhost:5000\nimages:\n  a: {file: D}\n"),
    ("everything", "version: 2\nvars: {V: 1}\ndefaults: {format: oci, "
     "build_args: {A: b}, no_cache: true}\nimages:\n  a: {file: D, context: ., "
     "tags: ['x:${V}'], build_args: {B: c}, depends_on: [], no_cache: false, "
     "format: docker}\npush: {after_all: false}\n"),
]

failures = []


def schema(kind):
    text = subprocess.run([BIN, "schema", kind], check=True, capture_output=True,
                          text=True, env={"SPDLOG_LEVEL": "off"}).stdout
    document = json.loads(text)
    jsonschema.Draft7Validator.check_schema(document)
    return jsonschema.Draft7Validator(document)


def schema_accepts(validator, text):
    return validator.is_valid(yaml.safe_load(text))


def reader_accepts(kind, path):
    """Whether the program reads the file; pipelines are not built: an
    --only naming no image stops the command right after reading."""
    if kind == "kimagefile":
        args = [BIN, "validate", str(path)]
    else:
        args = [BIN, "pipeline", "-f", str(path), "--only", "no-such-image"]
    run = subprocess.run(args, capture_output=True, text=True,
                         env={"NO_COLOR": "1", "PATH": "/usr/bin:/bin"})
    output = run.stdout + run.stderr
    if kind == "kimagefile":
        # Reading errors, not the build rules checked after reading.
        return "parse error" not in output
    return "Failed to parse pipeline" not in output


def check_table(kind, validator, table, valid, work):
    for name, text in table:
        path = work / (name.replace(" ", "-") + ".yaml")
        path.write_text(text)
        by_schema = schema_accepts(validator, text)
        by_reader = reader_accepts(kind, path)
        if by_schema != valid or by_reader != valid:
            failures.append(f"{kind} '{name}': schema accepts={by_schema}, "
                            f"reader accepts={by_reader}, expected {valid}")


validators = {"kimagefile": schema("kimagefile"), "pipeline": schema("pipeline")}

examples = sorted((SOURCE / "examples").rglob("*"))
seen = 0
for path in examples:
    if not path.is_file():
        continue
    if path.name.startswith("KPipeline") or "pipeline" in path.name:
        kind = "pipeline"
    elif "KImagefile" in path.name:
        kind = "kimagefile"
    else:
        continue
    seen += 1
    errors = list(validators[kind].iter_errors(yaml.safe_load(path.read_text())))
    if errors:
        failures.append(f"{path}: {errors[0].message}")
if seen == 0:
    failures.append("no examples found")

with tempfile.TemporaryDirectory() as tmp:
    work = pathlib.Path(tmp)
    check_table("kimagefile", validators["kimagefile"], WRONG_KIMAGEFILES, False, work)
    check_table("pipeline", validators["pipeline"], WRONG_PIPELINES, False, work)
    check_table("kimagefile", validators["kimagefile"], VALID_KIMAGEFILES, True, work)
    check_table("pipeline", validators["pipeline"], VALID_PIPELINES, True, work)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
