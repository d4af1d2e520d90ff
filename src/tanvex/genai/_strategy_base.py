"""LLM providers and model listings.

The provider enumeration is always available.  The listings would ask each
provider's service for its models; the LLM layer that does so is not
installed in this build, so they raise ``LLMLayerUnavailableError`` (a
``FrontEndUnavailableError``) instead of returning a list.  An error is
raised rather than an empty list so that "no models" is never mistaken for
"listing not available"; callers that forward listings (such as the
``list_models_tool`` of the generation tool server) pass the error on.
"""

from enum import Enum

from .._unavailable import LLMLayerUnavailableError, llm_layer_unavailable

__all__ = [
    "LLMProvider",
    "LLMLayerUnavailableError",
    "list_openai_models",
    "list_gemini_models",
    "list_ollama_models",
]


class LLMProvider(str, Enum):
    """The supported LLM providers; each value is the provider identifier.

    Iteration yields OPENAI, GOOGLE and OLLAMA, in that order.  GEMINI is an
    alias of GOOGLE (Google's Gemini models), so it is not iterated.
    """

    OPENAI = "openai"
    GOOGLE = "google"
    OLLAMA = "ollama"
    GEMINI = "google"


def list_openai_models(prefix=None):
    """List OpenAI model names, only those starting with ``prefix`` if given.

    Raises ``LLMLayerUnavailableError``: the LLM layer is not installed.
    """
    raise llm_layer_unavailable("listing the models of provider 'openai'")


def list_gemini_models(prefix=None):
    """List Google Gemini model names, only those starting with ``prefix`` if given.

    Raises ``LLMLayerUnavailableError``: the LLM layer is not installed.
    """
    raise llm_layer_unavailable("listing the models of provider 'google'")


def list_ollama_models(prefix=None):
    """List Ollama model names, only those starting with ``prefix`` if given.

    Raises ``LLMLayerUnavailableError``: the LLM layer is not installed.
    """
    raise llm_layer_unavailable("listing the models of provider 'ollama'")
