"""The standard-output router that both tool servers share: while a tool runs,
its own writes go to standard error and every other write goes where it went
before; `sys.stdout` is never swapped back and forth."""

import sys
import textwrap

import pytest

import tanvex.musebridge as mb
import tanvex.solvebridge as sb

SENTINEL = "sk-test-SENTINEL-0123456789abcdef"


def child(code):
    """Runs `code` in a fresh interpreter with real standard streams; returns
    (stdout, stderr)."""
    import subprocess

    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout, done.stderr


def test_another_threads_redirect_cannot_leave_stdout_on_stderr():
    # Thread A runs a tool; thread B's redirect_stdout saves and restores
    # sys.stdout while A's tool is running.  Swapping sys.stdout for the
    # tool's duration left it on stderr for good; the router stays in place.
    out, err = child("""
        import contextlib, io, sys, threading, time
        import tanvex.solvebridge as sb

        a_printed, b_inside, a_done = threading.Event(), threading.Event(), threading.Event()
        captured = io.StringIO()

        def operation(*args):
            print("A: printed by the tool")
            a_printed.set()
            assert b_inside.wait(30)
            time.sleep(0.05)
            return "code"

        sb.export_py_from_strings = operation

        def thread_a():
            sb.export_py_strings_tool("m")
            a_done.set()

        def thread_b():
            assert a_printed.wait(30)
            with contextlib.redirect_stdout(captured):
                print("B: captured")
                b_inside.set()
                assert a_done.wait(30)

        threads = [threading.Thread(target=thread_a), threading.Thread(target=thread_b)]
        for t in threads: t.start()
        for t in threads: t.join(60)
        print("final line on stdout")
        sys.stdout.flush()
        print(repr(captured.getvalue()), file=sys.stderr)
    """)
    assert out == "final line on stdout\n"
    assert "A: printed by the tool" in err
    assert "'B: captured\\n'" in err


def test_other_threads_write_to_stderr_exactly_while_a_tool_runs():
    # Threads that carry no tool mark: while a tool runs anywhere in the
    # process, their writes go to stderr (secrets removed); the main thread,
    # which serves the protocol, keeps stdout; with no tool running nothing
    # changes.
    out, err = child(f"""
        import os, sys, threading
        import tanvex.solvebridge as sb

        os.environ["OPENAI_API_KEY"] = "{SENTINEL}"

        def from_thread(text):
            t = threading.Thread(target=lambda: (print(text, "{SENTINEL}"), sys.stdout.flush()))
            t.start()
            t.join()

        inside, release = threading.Event(), threading.Event()

        def operation(model, *args):
            from_thread("thread during a tool on main")
            if model == "wait":
                inside.set()
                assert release.wait(30)
            return "code"

        sb.export_py_from_strings = operation
        sb.export_py_strings_tool("m")
        from_thread("thread with no tool")
        print("main with no tool")
        elsewhere = threading.Thread(target=sb.export_py_strings_tool, args=("wait",))
        elsewhere.start()
        assert inside.wait(30)
        print("main during a tool elsewhere")
        from_thread("thread during a tool elsewhere")
        release.set()
        elsewhere.join()
        from_thread("thread after the tools")
    """)
    assert out == (f"thread with no tool {SENTINEL}\nmain with no tool\n"
                   f"main during a tool elsewhere\nthread after the tools {SENTINEL}\n")
    assert err.count("thread during a tool on main [REDACTED]\n") == 2
    assert "thread during a tool elsewhere [REDACTED]\n" in err and SENTINEL not in err


def test_stream_attributes_follow_the_writer():
    out, err = child("""
        import sys
        import tanvex.solvebridge as sb

        seen = {}

        def operation(*args):
            s = sys.stdout
            seen["tool"] = (s.fileno(), s.buffer is sys.stderr.buffer, s.encoding == sys.stderr.encoding,
                            s.errors == sys.stderr.errors, s.isatty() == sys.stderr.isatty())
            s.writelines(["tool line 1\\n", "tool line 2\\n"])
            s.buffer.write(b"tool bytes\\n")
            s.flush()
            return "code"

        sb.export_py_from_strings = operation
        sb.export_py_strings_tool("m")
        s = sys.stdout
        assert type(s).__name__ == "ToolOutputRouter", type(s)
        outside = (s.fileno(), s.buffer is sys.__stdout__.buffer, s.encoding == sys.__stdout__.encoding,
                   s.closed, s.writable())
        s.writelines(["outside\\n"])
        s.flush()
        print(seen["tool"], outside, file=sys.stderr)
    """)
    assert out == "outside\n"
    assert "tool line 1\ntool line 2\n" in err and "tool bytes\n" in err
    assert "(2, True, True, True, True) (1, True, True, False, True)" in err


def test_both_servers_share_one_router(monkeypatch, capsys):
    monkeypatch.setattr(sb, "export_py_from_strings", lambda *a: print("solve server") or "code")
    monkeypatch.setattr(mb, "METHODS", [])
    sb.export_py_strings_tool("m")
    router = sys.stdout
    for _ in range(3):
        mb.list_methods_tool()
        sb.export_py_strings_tool("m")
        assert sys.stdout is router
    print("outside")
    out, err = capsys.readouterr()
    assert out == "outside\n" and err.count("solve server\n") == 4


def test_standard_error_being_the_router_does_not_loop(monkeypatch, capsys):
    monkeypatch.setattr(sb, "export_py_from_strings", lambda *a: print("tool text") or "code")
    sb.export_py_strings_tool("m")  # installs the router over the captured stdout
    monkeypatch.setattr(sys, "stderr", sys.stdout)
    sb.export_py_strings_tool("m")
    # With nowhere else to go, the tool's text goes where stdout went before.
    assert "tool text" in capsys.readouterr().out


def test_a_stream_writing_back_into_stdout_raises_instead_of_crashing():
    out, err = child("""
        import sys
        import tanvex.solvebridge as sb

        class Echo:
            def write(self, text):
                return sys.stdout.write(text)
            def flush(self):
                pass

        def operation(*args):
            print("loops")
            return "code"

        sb.export_py_from_strings = operation
        sb.export_py_strings_tool("m")
        real_stderr, sys.stderr = sys.stderr, Echo()
        try:
            sb.export_py_strings_tool("m")
        except RecursionError:
            print("RecursionError", file=real_stderr)
    """)
    assert "RecursionError" in err


@pytest.mark.parametrize("asynchronous", [False, True])
def test_generation_on_the_worker_thread_counts_as_the_tools_own(monkeypatch, capsys, asynchronous):
    import threading
    import types

    threads = []

    def generate(*args, **kwargs):
        threads.append(threading.current_thread())
        print("generated on a worker")
        return {"ok": 1}

    if asynchronous:
        async def generate_async(*args, **kwargs):
            return generate()

        linkmesh = types.ModuleType("tanvex.genai.tanvex_generative_linkmesh")
        linkmesh.generative_solve_async = generate_async
        monkeypatch.setitem(sys.modules, linkmesh.__name__, linkmesh)
    else:
        monkeypatch.setitem(sys.modules, "tanvex.genai.tanvex_generative_linkmesh", None)
        monkeypatch.setattr(mb, "generative_solve", generate)
    assert mb.generate_tool("p", "m.mod", "d.dat") == {"ok": 1}
    assert threads[0] is not threading.current_thread()
    # The same function called directly, outside a tool, prints to stdout.
    mb._run_in_thread(print, "direct call")
    out, err = capsys.readouterr()
    assert out == "direct call\n"
    assert "generated on a worker\n" in err


def test_secrets_are_removed_from_what_a_tool_writes(monkeypatch, capsys):
    monkeypatch.setenv("OPENAI_API_KEY", SENTINEL)
    monkeypatch.setenv("SOME_SERVICE_TOKEN", "token-value-for-the-test")
    monkeypatch.setenv("NOT_A_SECRET_NAME", "visible-value-for-the-test")

    def operation(*args):
        print("key", SENTINEL, "token-value-for-the-test", "visible-value-for-the-test")
        sys.stdout.writelines([f"again {SENTINEL}\n"])
        return "code"

    monkeypatch.setattr(sb, "export_py_from_strings", operation)
    sb.export_py_strings_tool("m")
    err = capsys.readouterr().err
    assert SENTINEL not in err and "token-value-for-the-test" not in err
    assert "key [REDACTED] [REDACTED] visible-value-for-the-test\n" in err
    assert "again [REDACTED]\n" in err


def test_router_cannot_be_created_from_python(capsys):
    sb.read_tanvex_grammar_tool()
    with pytest.raises(TypeError):
        type(sys.stdout)()


def test_server_benchmark_runs_and_checks_itself():
    import pathlib

    bench = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "bench_servers.py"
    out, _err = child(f"import runpy; runpy.run_path({str(bench)!r}, run_name='__main__')")
    assert "generate_tool, 100000-entry result with one secret" in out


# ---------------------------------------------------------------------------
# Texts the protocol can carry: a lone surrogate anywhere in a result


def nested_surrogates():
    inner = {"deep \udfff key": "value \ud800", "plain": 1.5}
    return ({"x_\ud800": 1.0, "rows": [("a\udc80", inner), "fine"], "n": None},
            {"x_?": 1.0, "rows": [("a?", {"deep ? key": "value ?", "plain": 1.5}), "fine"], "n": None})


SURROGATE_RESULTS = {
    "a text": ("caf\udce9 \ud83d", "caf? ?"),
    "keys and values, nested": nested_surrogates(),
    "a dict subclass": (__import__("collections").OrderedDict([("k\ud800", "v")]), {"k?": "v"}),
    "a tuple": (("\udc80", 2), ("?", 2)),
}


@pytest.mark.parametrize("case", SURROGATE_RESULTS)
@pytest.mark.parametrize("server", ["solve", "generation"])
def test_every_text_of_a_result_is_made_safe_to_send(monkeypatch, case, server):
    result, expected = SURROGATE_RESULTS[case]
    if not isinstance(result, dict):  # the tools return dicts
        result, expected = {"r": result}, {"r": expected}
    if server == "solve":
        monkeypatch.setattr(sb, "solve_from_strings", lambda *args: result)
        sent = sb.solve_strings_tool("model")
    else:
        monkeypatch.setattr(mb, "_generate_with_best_available_backend", lambda *args, **kwargs: result)
        sent = mb.generate_tool("prompt", "m.mod", "d.dat")
    assert sent == expected and type(sent) is type(expected)
    __import__("json").dumps(sent, ensure_ascii=False).encode("utf-8")  # what the wire takes


def test_a_text_result_is_made_safe_to_send(monkeypatch):
    monkeypatch.setattr(sb, "export_py_from_strings", lambda *args: "# caf\udce9\n")
    assert sb.export_py_strings_tool("model") == "# caf?\n"


def test_a_result_without_surrogates_is_sent_as_it_is(monkeypatch):
    result = {"solution": {f"x_{i}": float(i) for i in range(10_000)}, "names": ["é", "€", "😀"], "t": ("a",)}
    monkeypatch.setattr(sb, "solve_from_strings", lambda *args: result)
    sent = sb.solve_strings_tool("model")
    assert sent is result and sent["names"] == ["é", "€", "😀"]


def test_a_result_holding_itself_or_nested_too_deep_never_takes_the_process_down(monkeypatch):
    looped = {"k\ud800": None}
    looped["self"] = looped
    monkeypatch.setattr(sb, "solve_from_strings", lambda *args: looped)
    sent = sb.solve_strings_tool("model")
    assert list(sent) == ["k?", "self"] and sent["self"] is looped
    deep = ["\ud800"]
    for _ in range(200_000):
        deep = [deep]
    monkeypatch.setattr(sb, "solve_from_strings", lambda *args: deep)
    with pytest.raises(RecursionError):
        sb.solve_strings_tool("model")


class ShownOddly(Exception):
    def __str__(self):
        return "odd \ud800 text"


SURROGATE_ERRORS = {
    "in its message": (lambda: ValueError("no data for set 'Fo\udc80ods'"), ValueError, "no data for set 'Fo?ods'"),
    "in the message of a lookup": (lambda: LookupError("set 'x\udfff'"), LookupError, "set 'x?'"),
    "in a text of its own": (ShownOddly, RuntimeError, "ShownOddly: odd ? text"),
}


@pytest.mark.parametrize("case", SURROGATE_ERRORS)
@pytest.mark.parametrize("server", ["solve", "generation"])
def test_every_text_of_an_error_is_made_safe_to_send(monkeypatch, case, server):
    make, expected_type, expected_text = SURROGATE_ERRORS[case]

    def fail(*args, **kwargs):
        raise make()

    if server == "solve":
        monkeypatch.setattr(sb, "solve_from_strings", fail)
        call = lambda: sb.solve_strings_tool("model")
    else:
        monkeypatch.setattr(mb, "_generate_with_best_available_backend", fail)
        call = lambda: mb.generate_tool("prompt", "m.mod", "d.dat")
    with pytest.raises(Exception) as raised:
        call()
    assert type(raised.value) is expected_type and str(raised.value) == expected_text
