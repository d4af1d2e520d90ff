"""Exception chains, for the tests of code that spells out a `with`
statement and must leave the chains as the statement would."""


def raise_with_context(error, context):
    """Raises `error` while `context` is being handled."""
    try:
        raise context
    except BaseException:
        raise error


def context_chain(error):
    """The exceptions along `__context__`, described by type, text and notes;
    "cycle" where the chain comes back to one already seen."""
    chain, seen = [], []
    while error is not None:
        if any(error is e for e in seen):
            chain.append("cycle")
            break
        seen.append(error)
        chain.append((type(error).__name__, str(error), getattr(error, "__notes__", None)))
        error = error.__context__
    return chain


def caught(call):
    """The exception `call()` raises, whatever its family."""
    try:
        call()
    except BaseException as e:  # KeyboardInterrupt too: some cases raise it
        return e
    raise AssertionError("no exception")


# (what the block raises, what the exit raises given the block's exception):
# the cases where the statement's own rules decide the outcome.
EXIT_CASES = [
    (lambda: ValueError("block failed"), lambda exc: exc),
    (lambda: KeyboardInterrupt("stop"), lambda exc: exc),
    (lambda: ValueError("block failed"), lambda exc: KeyboardInterrupt("stop during exit")),
    # The exit raises an exception already in the chain of the one it was given.
    (lambda: raise_with_context(ValueError("block failed"), KeyboardInterrupt("earlier")),
     lambda exc: exc.__context__),
]
EXIT_CASE_IDS = ["re-raised error", "re-raised interrupt", "interrupt during exit", "exit raises from the chain"]
