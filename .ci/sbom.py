# SPDX-License-Identifier: MIT
"""The SBOM's checks.

    sbom.py validate SCHEMA-DIRECTORY SBOM
        Validates a CycloneDX 1.5 SBOM against the schemas in the directory,
        which refer to each other by their published addresses: those are
        served from the directory's files, so that nothing is fetched.
    sbom.py glibc SBOM
        Prints the version that the SBOM gives glibc.
"""
import json
import pathlib
import sys


def validate(schemas, sbom):
    import jsonschema

    store = {"http://cyclonedx.org/schema/" + f.name: json.loads(f.read_text())
             for f in pathlib.Path(schemas).glob("*.schema.json")}
    schema = store["http://cyclonedx.org/schema/bom-1.5.SNAPSHOT.schema.json"]
    resolver = jsonschema.RefResolver(schema["$id"], schema, store=store)
    jsonschema.Draft7Validator(schema, resolver=resolver).validate(
        json.loads(pathlib.Path(sbom).read_text()))


def glibc(sbom):
    components = json.loads(pathlib.Path(sbom).read_text())["components"]
    print(next(c["version"] for c in components if c["name"] == "glibc"))


if sys.argv[1] == "validate":
    validate(*sys.argv[2:4])
else:
    glibc(sys.argv[2])
