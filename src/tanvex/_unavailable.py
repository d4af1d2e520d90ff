"""Errors raised by the parts of tanvex that are not installed in this build.

The OPL front end (parser and compiler driver) and the LLM layer ship
separately from the native core.  The functions that would need them are
still importable, so that tools built on the package load, but calling them
raises one of the exceptions below with a message that names what is
missing.
"""

__all__ = ["FrontEndUnavailableError", "LLMLayerUnavailableError"]


class FrontEndUnavailableError(RuntimeError):
    """A feature needs a component that is not installed in this build."""


class LLMLayerUnavailableError(FrontEndUnavailableError):
    """The LLM layer (generation, feedback, model listings) is not installed."""


LLM_LAYER_MESSAGE = (
    "The LLM layer of tanvex (model generation, feedback and provider model "
    "listings) is not installed in this build; {what} is unavailable. "
    "Generation needs the package's LLM layer and a configured provider "
    "(an API key such as OPENAI_API_KEY or GEMINI_API_KEY, or a local Ollama)."
)


def llm_layer_unavailable(what: str) -> LLMLayerUnavailableError:
    """Return (not raise) the error for an LLM-layer feature named ``what``."""
    return LLMLayerUnavailableError(LLM_LAYER_MESSAGE.format(what=what))
