"""The example host's provider deployments, read from the environment, and
the provider request each one is sent for a chat or messages body.

The translation between the two request shapes is the small text-only part
a demo needs (system prompt, user and assistant turns, max tokens); a real
control plane does much more.
"""
import os
from dataclasses import dataclass, field

OPENAI_URL = "https://api.openai.com/v1"
ANTHROPIC_URL = "https://api.anthropic.com"


@dataclass
class Deployment:
    name: str
    dialect: str  # "openai_compatible" or "anthropic_messages"
    url: str
    model: str
    headers: dict = field(default_factory=dict, repr=False)  # may hold a key: never printed

    def rung(self, request_id, depth, body, surface):
        return {
            "provider": self.name, "deployment_id": f"{self.name}-0", "exact_model_id": self.model,
            "dialect": self.dialect, "url": self.url, "headers": dict(self.headers), "model_id": self.model,
            "timeout_seconds": 120, "idempotency_key": f"{request_id}-{depth}",
            "upstream_payload": payload(self, body, surface),
        }


def from_environment(demo_url=None):
    """The configured deployments in the order they are tried, and whether
    every one is a public endpoint. Without any, the demo provider at
    `demo_url()` (called only then)."""
    out = []
    openai_key = os.environ.get("OPENAI_API_KEY")
    openai_base = os.environ.get("OPENAI_BASE_URL")
    if openai_key or openai_base:
        headers = {"authorization": f"Bearer {openai_key}"} if openai_key else {}
        out.append(Deployment("openai", "openai_compatible",
                              (openai_base or OPENAI_URL).rstrip("/") + "/chat/completions",
                              os.environ.get("OPENAI_MODEL", "gpt-4o-mini"), headers))
    anthropic_key = os.environ.get("ANTHROPIC_API_KEY")
    anthropic_base = os.environ.get("ANTHROPIC_BASE_URL")
    if anthropic_key or anthropic_base:
        headers = {"anthropic-version": "2023-06-01"}
        if anthropic_key:
            headers["x-api-key"] = anthropic_key
        out.append(Deployment("anthropic", "anthropic_messages",
                              (anthropic_base or ANTHROPIC_URL).rstrip("/") + "/v1/messages",
                              os.environ.get("ANTHROPIC_MODEL", "claude-3-5-haiku-latest"), headers))
    if out:
        # A base URL of its own may well be a server on this machine.
        return out, not (openai_base or anthropic_base)
    return [Deployment("demo", "openai_compatible", demo_url(), "demo-upstream")], False


def order_for(deployments, surface):
    """Messages clients try Anthropic first, chat clients OpenAI first."""
    first = "anthropic_messages" if surface == "messages" else "openai_compatible"
    return sorted(deployments, key=lambda d: d.dialect != first)


def _text(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(p.get("text", "") for p in content if isinstance(p, dict) and p.get("type") == "text")
    return ""


def payload(deployment, body, surface):
    """The provider request for a client body of `surface` ("chat" or "messages")."""
    body = body if isinstance(body, dict) else {}
    same = (surface == "messages") == (deployment.dialect == "anthropic_messages")
    if same:
        out = {**body, "model": deployment.model, "stream": True}
        if deployment.dialect == "openai_compatible":
            out["stream_options"] = {"include_usage": True}
        return out
    turns = [m for m in body.get("messages") or [] if isinstance(m, dict)]
    if deployment.dialect == "anthropic_messages":
        system = "\n".join(_text(m.get("content")) for m in turns if m.get("role") in ("system", "developer"))
        out = {"model": deployment.model, "stream": True,
               "max_tokens": body.get("max_completion_tokens") or body.get("max_tokens") or 1024,
               "messages": [{"role": m.get("role"), "content": _text(m.get("content"))}
                            for m in turns if m.get("role") in ("user", "assistant")]}
        if system:
            out["system"] = system
        return out
    messages = [{"role": "system", "content": _text(body["system"])}] if body.get("system") else []
    messages += [{"role": m.get("role"), "content": _text(m.get("content"))} for m in turns]
    return {"model": deployment.model, "messages": messages, "max_tokens": body.get("max_tokens", 1024),
            "stream": True, "stream_options": {"include_usage": True}}
