"""The texts of the "Orvane MCP" server, character for character: the module
docstring and the tool descriptions that MCP clients are shown."""

MODULE_DOC = (
    'FastMCP server exposing Orvane functionality as MCP tools.\n'
    '\n'
    'This module can be run as a standalone server or integrated into an existing\n'
    'MCP setup. It exposes tools for:\n'
    '\n'
    '- listing available LLM models and generative methods\n'
    '- generating model/data files from natural-language prompts\n'
    '- requesting feedback on an existing model/data pair\n'
    '- producing an end-to-end "insight" workflow: generate, solve, summarize\n'
    '\n'
    'Example VS Code MCP config (.vscode/mcp.json):\n'
    '\n'
    '{\n'
    '    "servers": {\n'
    '        "Orvane MCP": {\n'
    '            "type": "stdio",\n'
    '            "command": "${workspaceFolder}/venv/bin/python",\n'
    '            "args": ["-m", "tanvex.orvane_mcp"]\n'
    '        }\n'
    '    },\n'
    '    "inputs": []\n'
    '}\n'
)
assert len(MODULE_DOC) == 677

LIST_PROVIDERS_TOOL_DOC = (
    'Return supported LLM provider identifiers.\n'
    '\n'
    '    Returns a list of canonical provider names (strings), e.g.\n'
    "    `['openai', 'google', 'ollama']`.\n"
    '\n'
    '    Returns:\n'
    '        A list of provider name strings.\n'
    '    '
)
assert len(LIST_PROVIDERS_TOOL_DOC) == 204

LIST_MODELS_TOOL_DOC = (
    'List available LLM models for a provider.\n'
    '\n'
    '    The `provider` argument is normalized (aliases like ``gemini`` ->\n'
    '    ``google`` are accepted). When `prefix` is supplied, the returned\n'
    '    models are filtered to those starting with the prefix.\n'
    '\n'
    '    Args:\n'
    '        provider: Provider identifier (e.g., ``openai``, ``google``, ``ollama``).\n'
    '        prefix: Optional prefix for filtering model names.\n'
    '\n'
    '    Returns:\n'
    '        A list of model names (strings). The exact format depends on the\n'
    '        provider but is typically a list of model identifier strings.\n'
    '\n'
    '    Raises:\n'
    '        ValueError: if an unsupported provider is supplied.\n'
    '    '
)
assert len(LIST_MODELS_TOOL_DOC) == 628

LIST_METHODS_TOOL_DOC = (
    'List available generative method choices.\n'
    '\n'
    '    Returns a list of tuples ``(display_name, method_id)`` where\n'
    '    ``display_name`` is a human-friendly label and ``method_id`` is the\n'
    '    identifier used by the MCP client to select the method.\n'
    '    '
)
assert len(LIST_METHODS_TOOL_DOC) == 244

GENERATE_TOOL_DOC = (
    'Generate an OPL model and data file from a natural-language prompt.\n'
    '\n'
    '    This is a potentially long-running operation that uses a generative\n'
    '    LLM to produce a `.mod` model file and a `.dat` data file at the\n'
    '    specified output paths. The function writes those files as a side\n'
    '    effect and returns statistics and metadata describing the\n'
    '    generation/refinement process.\n'
    '\n'
    '    Important: generative backends require appropriate environment\n'
    '    variables (for example `OPENAI_API_KEY` or `GEMINI_API_KEY`) to be set.\n'
    '\n'
    '    Args:\n'
    '        prompt: Natural-language problem description.\n'
    '        model_file: Path where the generated `.mod` will be written.\n'
    '        data_file: Path where the generated `.dat` will be written.\n'
    '        llm_model: Optional explicit model identifier to use.\n'
    '        provider: Optional LLM provider override.\n'
    '        iterations: Number of refinement iterations to run.\n'
    '\n'
    '    Returns:\n'
    '        A dictionary containing generation statistics and metadata. Keys\n'
    '        typically include timing, chosen model, and any per-iteration\n'
    '        diagnostics; exact contents are backend-dependent.\n'
    '\n'
    '    Raises:\n'
    '        Exceptions raised by the LLM client or I/O operations are\n'
    '        propagated to the caller.\n'
    '    '
)
assert len(GENERATE_TOOL_DOC) == 1228

ASK_TOOL_DOC = (
    'Ask an LLM for feedback on an existing OPL model and data file.\n'
    '\n'
    '    The tool reads the model and data from the supplied filesystem paths\n'
    '    and sends a feedback request to the configured LLM provider. The\n'
    '    returned value may be a plain string (text feedback) or a structured\n'
    '    dictionary containing richer metadata (for example, score, suggested\n'
    '    edits, or structured comments) depending on the backend.\n'
    '\n'
    '    Args:\n'
    '        prompt: Question or feedback request about the supplied model/data pair.\n'
    '        model_file: Path to an existing `.mod` file (read by the tool).\n'
    '        data_file: Path to an existing `.dat` file (read by the tool).\n'
    '        llm_model: Optional model name to use.\n'
    '        provider: Optional LLM provider.\n'
    '\n'
    '    Returns:\n'
    '        A feedback string or a structured dictionary, backend-dependent.\n'
    '\n'
    '    Raises:\n'
    '        Exceptions from file I/O or the LLM client are propagated.\n'
    '    '
)
assert len(ASK_TOOL_DOC) == 908

INSIGHT_TOOL_DOC = (
    'Generate, solve, and provide insights on an optimization problem from a prompt.\n'
    '\n'
    '    This tool creates a model/data pair in a persistent temporary directory,\n'
    '    attempts to solve the generated problem, and produces a non-technical summary\n'
    '    of the results.\n'
    '\n'
    '    Returns:\n'
    '        A dictionary containing:\n'
    '            - model_path: Path to the generated `.mod` file.\n'
    '            - data_path: Path to the generated `.dat` file.\n'
    '            - stats: Generation statistics.\n'
    '            - results: Solver output or an error payload.\n'
    '            - feedback: LLM-generated explanation or an error payload.\n'
    '            - markdown: A human-readable markdown summary.\n'
    '\n'
    '        Retention and cleanup:\n'
    '                - Artifacts are written into a persistent directory under the system\n'
    '                    temporary directory (see `tempfile.gettempdir()`) and are named with\n'
    '                    the prefix ``tanvex_mcp_``. Example on macOS: ``/var/folders/.../T/tanvex_mcp_*``.\n'
    '                - The directories and files are intentionally persistent and are NOT\n'
    '                    removed automatically by this function so the MCP client can access\n'
    '                    the produced `.mod`/`.dat` files after the call returns.\n'
    '                - The returned ``model_path`` and ``data_path`` point to the exact\n'
    '                    files; callers are responsible for removing the artifact directory\n'
    '                    when it is no longer needed (either manually or via an explicit\n'
    '                    cleanup tool).\n'
    '    '
)
assert len(INSIGHT_TOOL_DOC) == 1512
