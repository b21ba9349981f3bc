"""The credentials a provider API defines in its request bodies are never
stored by capture, whatever their names say, and what only looks like one
is stored as sent: the official clients' own request types are walked for
every field whose name or documented meaning is a credential."""
from __future__ import annotations

import ast
import functools
import importlib
import inspect
import itertools
import json
import random
import re
import sys
import typing
from dataclasses import dataclass
from typing import Iterator
from urllib.parse import urlsplit

import openai
import pydantic
import pytest
import typing_extensions

from test_capture_serve import provider_url, relay_bodies  # noqa: F401 - the fixture is used by name

# The request types of the routes the gateway speaks, as the installed
# clients publish them: each route's body, and the client events of a
# Responses WebSocket session.
ROOTS = [
    ("openai.types.chat.completion_create_params", "CompletionCreateParamsBase"),
    ("openai.types.responses.response_create_params", "ResponseCreateParamsBase"),
    ("openai.types.embedding_create_params", "EmbeddingCreateParams"),
    ("openai.types.image_generate_params", "ImageGenerateParamsBase"),
    ("openai.types.image_edit_params", "ImageEditParamsBase"),
    ("openai.types.audio.speech_create_params", "SpeechCreateParams"),
    ("openai.types.audio.transcription_create_params", "TranscriptionCreateParamsBase"),
    ("openai.types.audio.translation_create_params", "TranslationCreateParams"),
    ("anthropic.types.message_create_params", "MessageCreateParamsBase"),
    ("anthropic.types.message_count_tokens_params", "MessageCountTokensParams"),
    ("anthropic.types.beta.message_create_params", "MessageCreateParamsBase"),
    ("anthropic.types.beta.message_count_tokens_params", "MessageCountTokensParams"),
    ("openai.types.responses.responses_client_event_param", "ResponsesClientEventParam"),
    ("openai.types.decision_create_params", "DecisionCreateParams"),
]

# A field is a credential's by a word of its name, or by what its
# documentation says it holds.
CREDENTIAL_WORDS = {"password", "passwd", "passphrase", "secret", "secrets", "credential", "credentials",
                    "authorization", "bearer", "cookie", "cookies", "jwt", "token", "apikey"}
CREDENTIAL_MEANING = re.compile(r"access token|api key|secret value|bearer token|password|"
                                r"(use|used) for authentication|authorization token", re.I)

# Fields that match and hold no credential, with why.
NOT_CREDENTIALS = {
    ("Logprob", "token"): "the text of a token the model wrote",
    ("LogprobTopLogprob", "token"): "the text of a token the model wrote",
    ("BetaFallbackCreditTokenParam", "token"):
        "a refusal's receipt, handed back from the provider's own answer; it authenticates no one",
    ("MessageCreateParamsBase", "fallback_credit_token"):
        "a refusal's receipt, handed back from the provider's own answer; it authenticates no one",
}


def words(name: str) -> list[str]:
    return [w.lower() for w in re.findall(r"[A-Z]?[a-z0-9]+|[A-Z]+(?![a-z])", name)]


def credential_field(name: str, doc: str) -> bool:
    w = words(name)
    joined = [a + b for a, b in zip(w, w[1:])]
    return bool(CREDENTIAL_WORDS & set(w + joined)) or bool(CREDENTIAL_MEANING.search(doc))


@functools.lru_cache(maxsize=None)
def field_docs(module: str) -> dict[tuple[str, str], str]:
    """The documentation written under each field of each class of a module."""
    docs: dict[tuple[str, str], str] = {}
    try:
        source = inspect.getsource(sys.modules[module])
    except (TypeError, OSError):  # a built-in base
        return docs
    for node in ast.walk(ast.parse(source)):
        if not isinstance(node, ast.ClassDef):
            continue
        for field, after in zip(node.body, node.body[1:]):
            if (isinstance(field, ast.AnnAssign) and isinstance(field.target, ast.Name)
                    and isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                    and isinstance(after.value.value, str)):
                docs[(node.name, field.target.id)] = after.value.value
    return docs


def doc_of(owner: type, field: str) -> str:
    for base in owner.__mro__:
        if base.__module__ in sys.modules:
            doc = field_docs(base.__module__).get((base.__name__, field))
            if doc is not None:
                return doc
    return ""


@dataclass
class Level:
    owner: type  # the TypedDict that holds the step
    step: str


@dataclass
class Found:
    # Each TypedDict's member taken, 0 for a list's element and "*" for a
    # map's value.
    path: list[Level | int | str]
    annotation: object


@functools.lru_cache(maxsize=None)
def members(t: type) -> dict[str, object]:
    return typing.get_type_hints(t)


def stripped(annotation: object) -> object:
    """The annotation inside Required, NotRequired, Annotated and Optional."""
    while True:
        origin = typing.get_origin(annotation)
        if origin in (typing_extensions.Required, typing_extensions.NotRequired, typing.Annotated,
                      typing_extensions.Annotated):
            annotation = typing.get_args(annotation)[0]
            continue
        if origin is typing.Union:
            args = [a for a in typing.get_args(annotation) if a is not type(None)]
            if len(args) == 1:
                annotation = args[0]
                continue
        return annotation


def sequence(origin: object) -> bool:
    return origin in (list, typing.List, set, tuple) or (
        origin is not None and getattr(origin, "__name__", "") in ("Iterable", "Sequence", "SequenceNotStr"))


def mapping(origin: object) -> bool:
    return origin in (dict, typing.Dict) or getattr(origin, "__name__", "") == "Mapping"


def request_types(every_place: bool) -> Iterator[tuple[list, type]]:
    """Each TypedDict reachable from the roots with the path to it: at every
    place it can stand (a type inside itself is not walked again), or only
    at the first."""
    seen: set[type] = set()

    def walk(annotation: object, path: list, inside: frozenset) -> Iterator[tuple[list, type]]:
        annotation = stripped(annotation)
        origin = typing.get_origin(annotation)
        if origin is typing.Union:
            for a in typing.get_args(annotation):
                yield from walk(a, path, inside)
        elif sequence(origin):
            for a in typing.get_args(annotation):
                if a is not Ellipsis:
                    yield from walk(a, path + [0], inside)
        elif mapping(origin):
            yield from walk(typing.get_args(annotation)[1], path + ["*"], inside)
        elif isinstance(annotation, type) and typing_extensions.is_typeddict(annotation):
            if annotation in inside or (not every_place and annotation in seen):
                return
            seen.add(annotation)
            yield path, annotation
            for name, member in members(annotation).items():
                yield from walk(member, path + [Level(annotation, name)], inside | {annotation})

    for module, name in ROOTS:
        yield from walk(getattr(importlib.import_module(module), name), [], frozenset())


def credential_member(owner: type, name: str) -> bool:
    return (owner.__name__, name) not in NOT_CREDENTIALS and credential_field(name, doc_of(owner, name))


@functools.lru_cache(maxsize=None)
def credential_fields() -> list[Found]:
    """Every credential field reachable from the roots, at every place it
    can stand: a place decides how redaction reads what it holds."""
    return [Found(path + [Level(owner, name)], member)
            for path, owner in request_types(every_place=True)
            for name, member in members(owner).items() if credential_member(owner, name)]


def literals(owner: type) -> dict:
    """The members of a TypedDict that take one literal value (its "type"):
    what says which of a union's shapes an object is."""
    out = {}
    for name, member in typing.get_type_hints(owner, include_extras=True).items():
        m = stripped(member)
        required = (typing.get_origin(member) is typing_extensions.Required
                    or name in getattr(owner, "__required_keys__", ()))
        if required and typing.get_origin(m) is typing.Literal and len(typing.get_args(m)) == 1:
            out[name] = typing.get_args(m)[0]
    return out


def planted_value(annotation: object, secret: str) -> object:
    """A value of the field's type whose every text is the secret."""
    annotation = stripped(annotation)
    origin = typing.get_origin(annotation)
    if origin is typing.Union:
        return planted_value(typing.get_args(annotation)[0], secret)
    if mapping(origin):
        return {"X-Planted": planted_value(typing.get_args(annotation)[1], secret)}
    if origin is not None and typing.get_args(annotation) and origin is not typing.Literal:
        return [planted_value(typing.get_args(annotation)[0], secret)]
    if isinstance(annotation, type) and typing_extensions.is_typeddict(annotation):
        return {**{k: planted_value(v, secret) for k, v in members(annotation).items()
                   if stripped(v) is str}, **literals(annotation)}
    return secret


def body_with(found: Found, secret: str) -> dict:
    """A body holding the field at its place."""
    return placed(found.path, planted_value(found.annotation, secret))


def placed(path: list, value: object) -> dict:
    """A body holding `value` at the path, each object on the way with the
    literal members that say what it is."""
    for step in reversed(path):
        if step == 0:
            value = [value]
        elif step == "*":
            value = {"planted": value}
        else:
            assert isinstance(step, Level)
            value = {**literals(step.owner), step.step: value}
    assert isinstance(value, dict)
    return {"model": "m", **value}


def named(found: Found) -> str:
    return ".".join(s.step if isinstance(s, Level) else "[]" if s == 0 else "{}" for s in found.path)


# The provider APIs whose clients are not installed here, from their
# published request types: Azure OpenAI's data sources in each of their ways
# to authenticate, Vertex AI's grounding on an external API, and Anthropic's
# body as Bedrock's Converse passes it on. Gemini's and Bedrock's own
# request types define none beyond these.
PUBLISHED = [
    {"data_sources": [{"type": "azure_search", "parameters": {
        "endpoint": "https://s.search.windows.net", "index_name": "docs",
        "authentication": {"type": "api_key", "key": "@"},
        "embedding_dependency": {"type": "endpoint", "endpoint": "https://e.openai.azure.com",
                                 "authentication": {"type": "api_key", "key": "@"}}}}]},
    {"data_sources": [{"type": "azure_search", "parameters": {
        "authentication": {"type": "access_token", "access_token": "@"},
        "embedding_dependency": {"type": "endpoint", "authentication": {"type": "access_token",
                                                                          "access_token": "@"}}}}]},
    {"data_sources": [{"type": "azure_cosmos_db", "parameters": {
        "authentication": {"type": "connection_string", "connection_string": "@"}}}]},
    {"data_sources": [{"type": "elasticsearch", "parameters": {
        "authentication": {"type": "encoded_api_key", "encoded_api_key": "@"}}}]},
    {"data_sources": [{"type": "elasticsearch", "parameters": {
        "authentication": {"type": "key_and_key_id", "key": "@", "key_id": "kid"}}}]},
    {"data_sources": [{"type": "mongo_db", "parameters": {
        "authentication": {"type": "username_and_password", "username": "svc", "password": "@"}}}]},
    {"data_sources": [{"type": "pinecone", "parameters": {"authentication": {"type": "api_key", "key": "@"}}}]},
    {"tools": [{"retrieval": {"externalApi": {
        "apiSpec": "ELASTIC_SEARCH", "endpoint": "https://es.example",
        "apiAuth": {"apiKeyConfig": {"apiKeyString": "@"}}}}}]},
    {"tools": [{"retrieval": {"externalApi": {"authConfig": {
        "authType": "API_KEY_AUTH", "apiKeyConfig": {"name": "key", "apiKeyString": "@",
                                                     "httpElementLocation": "HTTP_IN_QUERY"}}}}}]},
    {"tools": [{"retrieval": {"externalApi": {"authConfig": {
        "authType": "HTTP_BASIC_AUTH", "httpBasicAuthConfig": {"credentialSecret": "@"}}}}}]},
    {"tools": [{"retrieval": {"externalApi": {"authConfig": {
        "authType": "OAUTH", "oauthConfig": {"accessToken": "@"}}}}}]},
    {"tools": [{"retrieval": {"externalApi": {"authConfig": {
        "authType": "OIDC_AUTH", "oidcConfig": {"idToken": "@"}}}}}]},
    {"modelId": "anthropic.claude", "additionalModelRequestFields": {"mcp_servers": [
        {"type": "url", "url": "https://mcp.example/sse", "name": "wiki", "authorization_token": "@"}]}},
]


def filled(template: object, secret: str) -> object:
    """The template with each "@" the secret."""
    if template == "@":
        return secret
    if isinstance(template, dict):
        return {k: filled(v, secret) for k, v in template.items()}
    if isinstance(template, list):
        return [filled(v, secret) for v in template]
    return template


def test_the_walk_finds_the_fields_known_to_carry_a_credential():
    # The walk itself: the fields known to carry a credential are among
    # those it finds, so that a walk that finds nothing cannot pass.
    names = {named(f) for f in credential_fields()}
    for expected in ("mcp_servers.[].authorization_token", "tools.[].authorization", "tools.[].headers",
                     "tools.[].container.network_policy.domain_secrets",
                     "tools.[].environment.network_policy.domain_secrets.[].value"):
        assert expected in names, sorted(names)


def test_no_credential_field_of_a_provider_request_is_stored(provider_url, tmp_path):  # noqa: F811
    bodies: list[tuple[str, bytes, str]] = []
    counter = itertools.count(1)
    for found in credential_fields():
        secret = f"S{next(counter)}Z"
        bodies.append((named(found), json.dumps(body_with(found, secret)).encode(), secret))
    for template in PUBLISHED:
        secret = f"S{next(counter)}Z"
        bodies.append((json.dumps(template), json.dumps(filled(template, secret)).encode(), secret))
    metadata: dict[str, object] = {"wire_request": {"method": "POST"}, "headers": [], "timing": None,
                                   "relay_completed": True, "client_disconnected": False}
    sink = relay_bodies("python", tmp_path, provider_url, [body for _, body, _ in bodies], metadata)
    stored = {r["request"]["request_id"]: json.dumps(r["transport"]) for r in sink.records}
    kept = [(field, body) for n, (field, body, secret) in enumerate(bodies, start=1)
            if secret in stored[f"req-{n}"]]
    assert not kept, kept


# --- what was found, on every route, through both sinks ---------------------

# Each "{s}" is a planted credential, each different; the rest is stored as
# sent. The text is a format string: "{{" is a brace.
TEXT = ("name,url,email\nAcme,https://acme.com:8443,sales@acme.com\nBeta;https://b.example:443;ops@b.example\n"
        "api|https://api.acme.com:8443|ops@acme.io\nweb\thttps://acme.com:443\tweb@acme.io\n"
        "db = f\"postgresql://{{user}}:{{password}}@{{host}}:{{port}}/{{db}}\" or "
        "postgres://${{DB_USER}}:${{DB_PASS}}@${{DB_HOST}}:5432/app, postgres://%s:%s@%s:%d/%s, "
        "mysql://{{}}:{{}}@{{}}/{{}} and redis://default:********@cache.example:6379\n"
        "see https://shop.example/cart;jsessionid={s};lang=en?x=1 and "
        "call https://fn.example.net/api/hook?code={s}&name=x or https://h.example/cb?jwt={s}\n"
        "the tool sends {{\"code\": \"print(1)\", \"zip_code\": \"94103\"}}")
MEMBERS = {
    "mcp_servers": [{"type": "url", "url": "https://mcp.example/sse", "name": "wiki", "authorization_token": "{s}"}],
    "data_sources": [{"type": "azure_search", "parameters": {
        "endpoint": "https://s.search.windows.net", "index_name": "docs",
        "authentication": {"type": "api_key", "key": "{s}"}}}],
    "auth": {"type": "bearer", "value": "{s}"},
    "connection": {"db_pass": "{s}", "smtp_pass": "{s}", "pass": "{s}", "passcode": "{s}", "jwt": "{s}",
                   "sas_token": "{s}", "subscription_key": "{s}", "hapikey": "{s}", "connection_string": "{s}",
                   "user": "svc"},
    "stop": ["?token="],
    "prompt": {"id": "pmpt_1", "version": "2", "variables": {"token": "ETH", "secret": "the secret ingredient is love"}},
    "metadata": {"session_id": "s-1", "public_key": "ssh-ed25519 AAAA", "passenger": "Ada", "passage": "2:14",
                 "compass": "NW", "bypass": "cache", "codec": "opus", "zip_code": "94103", "country_code": "US",
                 "dsn": "postgres://{user}:{password}@db.example/app", "row": "api|https://api.acme.com:8443|ops@acme.io"},
}
MCP_TOOL = {"type": "mcp", "server_label": "wiki", "server_url": "https://mcp.example/mcp", "authorization": "{s}",
            "headers": {"X-Tenant-Key": "{s}", "X-Request-Source": "{s}"}, "require_approval": "never"}
# A tool's parameters whose credential-named properties have constraint
# keywords and no type.
SCHEMA = {"type": "object", "properties": {
    "password": {"minLength": 8, "maxLength": 64, "pattern": "^\\S+$"}, "token": {"format": "uuid"},
    "secret_key": {"default": ""}}, "required": ["password"]}


def on_each_route(text: str) -> list[dict]:
    """The rows as the chat, messages and Responses clients send them."""
    return [
        {"model": "gpt-4o", "messages": [{"role": "user", "content": text}],
         "tools": [{"type": "function", "function": {"name": "login", "parameters": SCHEMA}}, MCP_TOOL], **MEMBERS},
        {"model": "claude-sonnet-4-5", "max_tokens": 64, "system": text,
         "messages": [{"role": "user", "content": "hi"}],
         "tools": [{"name": "login", "input_schema": SCHEMA}, MCP_TOOL], **MEMBERS},
        {"model": "gpt-5", "instructions": text, "input": "hi",
         "tools": [{"type": "function", "name": "login", "parameters": SCHEMA}, MCP_TOOL], **MEMBERS},
    ]


def with_secrets(template: str, counter: itertools.count) -> tuple[str, list[str]]:
    secrets: list[str] = []

    def secret(_: re.Match) -> str:
        secrets.append(f"S{next(counter)}Z")
        return secrets[-1]

    return re.sub(r"\{s\}", secret, template), secrets


def redacted(text: str, secrets: list[str]) -> str:
    for s in secrets:
        text = text.replace(s, "[redacted]")
    return text


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_what_was_found_is_stored_without_credentials_and_otherwise_as_sent(destination, provider_url,  # noqa: F811
                                                                            tmp_path):
    counter = itertools.count(100)
    sent: list[tuple[str, list[str]]] = []
    for route in on_each_route(TEXT.format(s="{s}")):
        # As it is, and past the part threshold, where a batch destination
        # keeps it apart from its record.
        for pad in ("", "x" * 5000):
            sent.append(with_secrets(json.dumps({**route, "pad": pad}, ensure_ascii=False), counter))
    headers, header_secrets = with_secrets(json.dumps([
        ["cf-access-jwt-assertion", "{s}"], ["x-goog-iap-jwt-assertion", "{s}"], ["x-amzn-oidc-data", "{s}"],
        ["x-amzn-oidc-accesstoken", "{s}"], ["x-ms-authorization-auxiliary", "{s}"],
        ["x-pomerium-jwt-assertion", "{s}"], ["sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="],
        ["x-amzn-oidc-identity", "user-1"],
        # What clients and proxies carry in headers that name no credential:
        # the header's other values stay.
        ["Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key.{s}, openai-beta.realtime-v1"],
        ["sec-websocket-protocol", "token, {s}"], ["Acme-Auth", "{s}"], ["X-ZUMO-AUTH", "{s}"],
        ["X-Parse-Session-Token", "{s}"], ["X-Appwrite-Session", "{s}"],
        ["x-gateway-config", json.dumps({"provider": "openai", "api_key": "{s}", "retry": {"attempts": 3}})],
        ["x-no-auth", "true"]]), counter)
    url, url_secrets = with_secrets("https://fn.example.net/api/hook?code={s}&jwt={s}&zip_code=94103"
                                    "&conversation_signature={s}&thought_signature=t1", counter)
    metadata = {"wire_request": {"method": "POST", "url": url}, "headers": json.loads(headers), "timing": None,
                "relay_completed": True, "client_disconnected": False}
    sink = relay_bodies(destination, tmp_path, provider_url, [body.encode() for body, _ in sent], metadata)

    secrets = [s for _, planted in sent for s in planted] + header_secrets + url_secrets
    if destination == "python":
        stored = {r["request"]["request_id"]: r["transport"] for r in sink.records}
        for n, (body, planted) in enumerate(sent, start=1):
            transport = stored[f"req-{n}"]
            assert transport["wire_request"]["body"] == json.loads(redacted(body, planted))
            assert transport["wire_request"]["url"] == redacted(url, url_secrets)
            assert transport["headers"] == json.loads(redacted(headers, header_secrets))
        texts = [json.dumps(r, ensure_ascii=False) for r in sink.records]
    else:
        texts = sink.texts
        joined = "".join(texts)
        for body, planted in sent:
            # All but the pad, which a batch destination may keep in a part.
            expected = {k: v for k, v in json.loads(redacted(body, planted)).items() if k != "pad"}
            assert json.dumps(expected, ensure_ascii=False, separators=(",", ":"))[:-1] in joined
    assert not [s for s in secrets if any(s in t for t in texts)]


# --- schemas, templates, rows and prompt variables, stored as sent ----------

class ApiKeyAuth(pydantic.BaseModel):
    kind: typing.Literal["api_key"]
    api_key: str


class BearerAuth(pydantic.BaseModel):
    kind: typing.Literal["bearer"]
    token: str


class BasicAuth(pydantic.BaseModel):
    kind: typing.Literal["basic"]
    username: str
    password: str


class QueryParameter(pydantic.BaseModel):
    key: str
    value: str


class RequestHeaders(pydantic.BaseModel):
    Authorization: str
    Accept: str


class Connect(pydantic.BaseModel):
    """Connect to a data source."""
    auth: typing.Annotated[typing.Union[ApiKeyAuth, BearerAuth, BasicAuth], pydantic.Field(discriminator="kind")]
    query: QueryParameter
    headers: RequestHeaders
    search: typing.Literal["code", "issues", "commits"]
    depends: dict[str, list[str]] = pydantic.Field(json_schema_extra={
        "dependentRequired": {"password": ["username"]}, "dependencies": {"api_key": ["api_secret"]}})


def honest_tool_bodies() -> list[dict]:
    """A discriminated-union tool as the installed client builds it, on the
    chat and Responses routes, with a query property written inline, a
    stored prompt's variables and templates and rows in a tool's output."""
    tool = openai.pydantic_function_tool(Connect)
    inline = {"type": "object", "properties": {
        "query": {"type": "object", "properties": {"key": {"type": "string"}, "value": {"type": "string"}},
                  "required": ["key", "value"]},
        "kind": {"type": "string", "enum": ["code", "issues", "commits"]}}, "required": ["query"]}
    output = ("name|url|email\napi|https://api.acme.com:8443|ops@acme.io\n"
              "f\"postgresql://{user}:{password}@{host}:{port}/{db}\" redis://default:********@cache.example:6379")
    return [
        {"model": "gpt-4o", "messages": [{"role": "user", "content": "connect"}], "tools": [tool]},
        {"model": "gpt-5", "tools": [{"type": "function", **tool["function"]},
                                     {"type": "function", "name": "search", "parameters": inline, "strict": False}],
         "prompt": {"id": "pmpt_1", "variables": {"token": "ETH", "secret": "the secret ingredient is love"}},
         "input": [{"type": "function_call_output", "call_id": "c1", "output": output}]},
    ]


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_honest_schemas_templates_rows_and_prompt_variables_are_stored_as_sent(destination, provider_url,  # noqa: F811
                                                                               tmp_path):
    schema = json.dumps(honest_tool_bodies()[0])
    for tag in ('"#/$defs/ApiKeyAuth"', '"dependentRequired": {"password": ["username"]}', '"discriminator"'):
        assert tag in schema, tag
    # Each in its record, and past the part threshold, kept apart.
    sent = [json.dumps({**body, "pad": pad}, ensure_ascii=False, separators=(",", ":"))
            for body in honest_tool_bodies() for pad in ("", "x" * 5000)]
    headers = [["Sec-WebSocket-Protocol", "realtime, openai-beta.realtime-v1"], ["x-no-auth", "true"],
               ["x-acme-metadata", '{"session_id": "s-1", "tags": ["a"]}'], ["x-oauth-scopes", "repo, user"]]
    metadata = {"wire_request": {"method": "POST"}, "headers": headers, "timing": None, "relay_completed": True,
                "client_disconnected": False}
    sink = relay_bodies(destination, tmp_path, provider_url, [body.encode() for body in sent], metadata)
    if destination == "python":
        stored = {r["request"]["request_id"]: r["transport"] for r in sink.records}
        for n, body in enumerate(sent, start=1):
            assert stored[f"req-{n}"]["wire_request"]["body"] == json.loads(body)
            assert stored[f"req-{n}"]["headers"] == headers
        texts = [json.dumps(r, ensure_ascii=False) for r in sink.records]
    else:
        texts = sink.texts
        joined = "".join(texts)
        for body in sent:
            assert body.split(',"pad":')[0] in joined
    assert not [t for t in texts if "[redacted]" in t]


# --- every request type, as an honest client fills it, is stored as sent ----

# What honest clients write where a type says only "text", "object" or "map":
# prose of 1- to 4-byte characters with code, an address and URLs that hold
# no credential (a port before a list's next field among them); the
# metadata keys agent frameworks send; an agent's tool inputs, whose names
# are the writer's; schemas whose properties are named like credentials,
# with a type or with constraint keywords only.
PROSE = ("Grüße, Zoë — 東京の会議は3時から 🌏 (x = a ? b : c; token = t.next() #tag) "
         "see https://docs.example/p;v=2?q=1&page=3#frag, ssh://git@github.com/acme/x.git, "
         "Acme,https://acme.com:8443,sales@acme.com or ops@acme.example")
METADATA = {"session_id": "sess-7f3a", "user_id": "user_4f2e_account_9c1d_session_77aa",
            "trace_id": "4bf92f3577b34da6a3ce929d0e0e4736", "thread_id": "thread_abc", "run_id": "run-9",
            "conversation_id": "conv_01", "langfuse_session_id": "lf-1", "ls_provider": "openai",
            "agent_name": "研究助手", "channel": "#général", "request_key": "rk-1", "tags": "prod,eu"}
ENV = {"PATH": "/usr/local/bin:/usr/bin", "LANG": "ja_JP.UTF-8", "HOME": "/home/zoë", "PAGER": "cat"}
TOOL_INPUT = {"action": "key", "key": "Enter", "issue_key": "PROJ-123", "Key": {"pk": {"S": "USER#1"}},
              "token": "ETH", "password": "hunter2", "next_page_token": "CAEQ",
              "rows": [["Session", "Speaker"], ["Keynote", "Zoë 🎤"]]}
HONEST_PROPERTIES: dict[str, dict[str, object]] = {
    "password": {"type": "string", "minLength": 8}, "token": {"format": "uuid"},
    "api_key": {"type": ["string", "null"], "description": "Der Schlüssel 🔑"},
    "secret_key": {"default": ""}, "passcode": {"type": "STRING", "nullable": True},
    "query": {"type": "string", "description": PROSE}}
HONEST_SCHEMA = {"type": "object", "properties": HONEST_PROPERTIES, "required": ["password"],
                 "additionalProperties": False}
SCHEMA_FIELDS = {"parameters", "input_schema", "output_schema", "schema"}
INPUT_FIELDS = {"input", "arguments", "data", "trigger"}

# Fields that hold no credential and are still not stored as sent, with why.
NOT_STORED_AS_SENT = {
    ("BetaFallbackCreditTokenParam", "token"):
        "a member named token is a credential's by its name alone; the bare-string form of the same receipt "
        "is stored as sent",
}


def honest_value(annotation: object, field: str, inside: frozenset) -> object:
    """A value of the field's type as an honest client fills it: the first
    of a union's shapes (each other shape gets a body of its own)."""
    annotation = stripped(annotation)
    origin = typing.get_origin(annotation)
    if origin is typing.Union:
        return honest_value([a for a in typing.get_args(annotation) if a is not type(None)][0], field, inside)
    if origin is typing.Literal:
        return typing.get_args(annotation)[0]
    free = annotation is object or mapping(origin)
    if free and field in SCHEMA_FIELDS:
        return HONEST_SCHEMA
    if free and field == "properties":
        return HONEST_PROPERTIES
    if free and field in INPUT_FIELDS:
        return TOOL_INPUT
    if mapping(origin):
        element = stripped(typing.get_args(annotation)[1])
        if field == "env":
            return ENV
        if element in (str, object):
            return METADATA
        return {key: honest_value(element, key, inside) for key in list(METADATA)[:2]}
    if sequence(origin):
        return [honest_value(typing.get_args(annotation)[0], field, inside)]
    if isinstance(annotation, type) and typing_extensions.is_typeddict(annotation):
        if annotation in inside or len(inside) > 4:
            return literals(annotation)
        return honest_instance(annotation, inside)
    if annotation is object:
        return METADATA
    return {bool: True, int: 3, float: 0.5}.get(annotation, PROSE)  # type: ignore[call-overload]


def honest_instance(owner: type, inside: frozenset = frozenset()) -> dict:
    """Every member of the type but its credentials."""
    return {name: honest_value(member, name, inside | {owner}) for name, member in members(owner).items()
            if not credential_member(owner, name) and (owner.__name__, name) not in NOT_STORED_AS_SENT}


def honest_bodies() -> list[str]:
    """A body for each request type, at the first place it can stand, as an
    honest client fills it; a type that stands only under a credential is
    that credential's."""
    return [json.dumps(placed(path, honest_instance(owner)), ensure_ascii=False)
            for path, owner in request_types(every_place=False)
            if not any(isinstance(s, Level) and credential_member(s.owner, s.step) for s in path)]


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_every_request_type_an_honest_client_fills_is_stored_as_sent(destination, provider_url,  # noqa: F811
                                                                    tmp_path):
    bodies = honest_bodies()
    reached = {owner.__name__ for _, owner in request_types(every_place=False)}
    for shape in ("BetaRequestMCPServerURLDefinitionParam", "Mcp", "FunctionToolParam", "ResponseCreate",
                  "DecisionCreateParams", "ChatCompletionToolMessageParam", "BetaToolUseBlockParam"):
        assert shape in reached, shape
    # As JSON lines, a few hundred KiB a body, each line one request.
    texts: list[str] = []
    for body in bodies:
        if texts and len(texts[-1]) + len(body) < 262144:
            texts[-1] += "\n" + body
        else:
            texts.append(body)
    metadata: dict[str, object] = {"wire_request": {"method": "POST"}, "headers": [], "timing": None,
                                   "relay_completed": True, "client_disconnected": False}
    sink = relay_bodies(destination, tmp_path, provider_url, [t.encode() for t in texts], metadata)
    if destination == "python":
        stored = {r["request"]["request_id"]: r["transport"]["wire_request"]["body"] for r in sink.records}
        changed = [(sent, kept) for n, text in enumerate(texts, start=1)
                   for sent, kept in zip(text.split("\n"), stored[f"req-{n}"].split("\n")) if sent != kept]
        assert not changed, changed[:3]
        assert all(stored[f"req-{n}"] == text for n, text in enumerate(texts, start=1))
    else:
        assert not [text for text in sink.texts if "[redacted]" in text]
        # Each body, a text as a record writes one, in the record or its part.
        joined = "".join(sink.texts)
        assert not [n for n, text in enumerate(texts, start=1)
                    if json.dumps(text, ensure_ascii=False)[1:-1] not in joined]


# --- a URL's user information, as Python's own URL reader reads it ---------

def generated_urls(count: int) -> list[str]:
    """URLs whose user information holds a password, an empty one or none,
    in 1- to 4-byte characters, with ports and paths (or only bytes after
    the host) that hold no parameter."""
    rng = random.Random(100)
    piece = "abcz09._~-%41é中𝔸"

    def word(least: int) -> str:
        return "".join(rng.choice(piece) for _ in range(rng.randint(least, 6)))

    urls = []
    for _ in range(count):
        user = rng.choice(["", word(0), word(1) + ":" + rng.choice(["", word(1), word(1) + ":" + word(0)]),
                           ":" + word(1), word(1) + ":" + word(1) + "@" + word(1)])
        host = rng.choice(["h.example", "acme.com", "[::1]", "localhost", "xn--bcher-kva.example"])
        port = rng.choice(["", ":8443", ":1"])
        path = rng.choice(["", "/"]) + "".join(rng.choice(["/", "a", "é", "中", "𝔸", ".", "-"])
                                               for _ in range(rng.randint(0, 8)))
        urls.append(f"{rng.choice(['https', 'http', 'ftp', 'ssh', 'redis'])}://{user}{'@' if user else ''}"
                    f"{host}{port}{path}")
    return urls


def placeholder(password: str) -> bool:
    """What a template or a document writes in place of a password, which
    holds none: a format's field, a blank to fill in, a mask."""
    return bool(re.fullmatch(r"\{.*\}|\$\{.*\}|%s|%\(.*\)s|<.*>|\*+|[xX]+|\.+", password, re.S))


def test_a_urls_user_information_goes_where_pythons_reader_finds_a_password(provider_url, tmp_path):  # noqa: F811
    # Each URL the whole of a member's text, and each in a sentence: the
    # user information goes exactly where urllib reads a password that is
    # not empty; the rest of the URL and the text stay as sent.
    urls = generated_urls(400) + ["https://u:{password}@h.example/", "ftp://u:${PW}@h.example:21/x",
                                  "redis://default:********@h.example:6379", "http://u:xXx@[::1]/",
                                  "https://u:...@h.example", "https://u:%(pw)s@h.example", "https://u:%s@h.example",
                                  "https://u:{}@h.example", "https://u:{pw@h.example", "https://u:x*@h.example"]
    body = {"model": "m", **{f"u{n}": url for n, url in enumerate(urls)},
            **{f"t{n}": f"see {url} — 以上 ✓" for n, url in enumerate(urls)}}
    metadata: dict[str, object] = {"wire_request": {"method": "POST"}, "headers": [], "timing": None,
                                   "relay_completed": True, "client_disconnected": False}
    sink = relay_bodies("python", tmp_path, provider_url, [json.dumps(body, ensure_ascii=False).encode()], metadata)
    stored = sink.records[0]["transport"]["wire_request"]["body"]
    wrong = []
    for n, url in enumerate(urls):
        password = urlsplit(url).password
        scheme, rest = url.split("://", 1)
        expected = f"{scheme}://[redacted]@{rest.rsplit('@', 1)[1]}" if password and not placeholder(password) else url
        if stored[f"u{n}"] != expected or stored[f"t{n}"] != f"see {expected} — 以上 ✓":
            wrong.append((url, stored[f"u{n}"], stored[f"t{n}"]))
    assert not wrong, wrong[:5]
    assert any(urlsplit(u).password for u in urls) and any(urlsplit(u).password == "" for u in urls)
