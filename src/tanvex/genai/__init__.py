"""LLM layer of tanvex: providers, model listings and generation strategies."""
