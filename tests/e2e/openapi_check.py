"""Checks a live answer of the Web API against the packaged OpenAPI document.

    doc = json.loads(answer_of("GET /api/v1/openapi.json"))
    validate_response(doc, "GET", "/api/v1/channels/{selector}", 200, body)

path_pattern is a route table pattern, with or without the "/api/v1"
prefix; body is the answer's text (or bytes, or the parsed JSON). The
answered status must be documented (or covered by "default"), and a JSON
body must match the schema documented for that status. Raises
AssertionError naming the route and what did not match."""
from __future__ import annotations

import copy
import json

import jsonschema

PREFIX = "/api/v1"


def _to_json_schema(node):
    """OpenAPI 3.0 schema objects as JSON Schema: `nullable` becomes a null
    alternative; everything else is read as draft 4 reads it."""
    if isinstance(node, list):
        return [_to_json_schema(n) for n in node]
    if not isinstance(node, dict):
        return node
    out = {k: _to_json_schema(v) for k, v in node.items()}
    if out.pop("nullable", False):
        out = {"anyOf": [out, {"type": "null"}]}
    return out


_cache: dict[int, dict] = {}


def _root(doc: dict) -> dict:
    key = id(doc)
    if key not in _cache:
        _cache[key] = {"components": _to_json_schema(copy.deepcopy(doc.get("components", {})))}
    return _cache[key]


def operation(doc: dict, method: str, path_pattern: str) -> dict:
    path = path_pattern[len(PREFIX):] if path_pattern.startswith(PREFIX + "/") else path_pattern
    item = doc.get("paths", {}).get(path)
    assert item is not None, f"{path_pattern} is not in the API document"
    op = item.get(method.lower())
    assert op is not None, f"{method} {path_pattern} is not in the API document"
    return op


def _resolve(doc: dict, node: dict) -> dict:
    while "$ref" in node:
        parts = node["$ref"].lstrip("#/").split("/")
        node = doc
        for p in parts:
            node = node[p]
    return node


def validate_response(doc: dict, method: str, path_pattern: str, status: int, body) -> None:
    op = operation(doc, method, path_pattern)
    responses = op.get("responses", {})
    where = f"{method} {path_pattern} -> {status}"
    response = responses.get(str(status), responses.get("default"))
    assert response is not None, f"{where}: status not documented"
    response = _resolve(doc, response)
    content = response.get("content")
    if not content:
        return
    media = content.get("application/json")
    if media is None:
        return  # event streams: the status and route are what can be checked
    if isinstance(body, (bytes, bytearray)):
        body = body.decode("utf-8")
    if isinstance(body, str):
        try:
            body = json.loads(body)
        except ValueError as e:
            raise AssertionError(f"{where}: body is not JSON ({e}): {body[:200]!r}") from None
    schema = dict(_to_json_schema(media.get("schema", {})))
    root = _root(doc)
    resolver = jsonschema.RefResolver.from_schema(root)
    validator = jsonschema.Draft4Validator(schema, resolver=resolver)
    errors = sorted(validator.iter_errors(body), key=lambda e: list(e.absolute_path))
    if errors:
        first = errors[0]
        at = "/".join(map(str, first.absolute_path)) or "(top)"
        raise AssertionError(f"{where}: {first.message} at {at}")
