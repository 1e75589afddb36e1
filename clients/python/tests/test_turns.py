"""The library's own promises beyond the shared table: well-formed text only,
where the helper is found, cancel from another thread and from asyncio, and
the child's life (no zombie, no orphan) on every way a turn can be left."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quor
from conftest import HERE, SCENARIOS, gone

WAITS = json.dumps({"steps": [{"snapshot": "Partial"}, {"waitForCancel": True}]})
TOOL_WAITS = os.path.join(SCENARIOS, "sim", "cancel-tool-waits.json")


def state_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def slow_tool(seconds=30.0):
    return quor.Tool("lookup", "Current weather of a city", {"type": "object"},
                     lambda args: time.sleep(seconds) or "too late")


def transcript_tool_outputs(path):
    with open(path, encoding="utf-8") as lines:
        return [json.loads(line)["output"] for line in lines if '"call":"tool"' in line]


class TestText:
    @pytest.mark.parametrize("call", [
        lambda h, tools: h.start("a\ud800b"),
        lambda h, tools: h.start("hi", instructions="\udfff"),
        lambda h, tools: h.start("hi", history=[{"role": "user", "text": "x\udc80"}]),
        lambda h, tools: h.start("hi", tools=tools),
        lambda h, tools: h.respond("hi", schema={"type": "object", "description": "\ud83d"}),
    ], ids=["prompt", "instructions", "history", "tool description", "schema"])
    def test_lone_surrogate_is_refused_before_the_helper_starts(self, call, sim, scenario_file):
        scenario, transcript = scenario_file(WAITS)
        helper = quor.AiHelper(sim, args=[scenario, transcript])
        bad_tool = quor.Tool("lookup", "weather \ud800", {"type": "object"}, lambda args: "")
        with pytest.raises(ValueError, match="lone surrogate"):
            call(helper, [bad_tool])
        # The helper was never started: it would have created its transcript.
        assert not os.path.exists(transcript)

    def test_a_paired_surrogate_escape_is_text_and_arrives_whole(self, sim, scenario_file):
        scenario, transcript = scenario_file(json.dumps({"steps": [{"snapshot": "ok"}]}))
        helper = quor.AiHelper(sim, args=[scenario, transcript])
        assert helper.start("smile \U0001F600 e\u0301").text == "ok"
        with open(transcript, encoding="utf-8") as lines:
            prompts = [json.loads(line)["prompt"] for line in lines if '"streamResponse"' in line]
        assert prompts == ["smile \U0001F600 e\u0301"]

    def test_a_tool_result_that_is_not_well_formed_becomes_an_error_text(self, sim, tmp_path):
        transcript = str(tmp_path / "t.jsonl")
        helper = quor.AiHelper(sim, args=[os.path.join(SCENARIOS, "sim", "tool-call.json"), transcript])
        tool = quor.Tool("lookup", "weather", {"type": "object"}, lambda args: "bad \udc00")
        events = list(helper.start("Weather?", tools=[tool]))
        result = [e for e in events if isinstance(e, quor.ToolResult)][0]
        assert "lone surrogate" in result.content
        assert transcript_tool_outputs(transcript) == [result.content]

    def test_nan_is_refused(self, sim, scenario_file):
        scenario, transcript = scenario_file(WAITS)
        with pytest.raises(ValueError):
            quor.AiHelper(sim, args=[scenario, transcript]).respond("x", schema={"maximum": float("nan")})


class TestFinding:
    def run_host(self, script_dir, env=None, extra=""):
        script = os.path.join(script_dir, "host.py")
        with open(script, "w") as f:
            f.write(textwrap.dedent(f"""
                import sys
                sys.path.insert(0, {os.path.join(HERE, '..')!r})
                import quor
                try:
                    helper = quor.AiHelper(args=[{os.path.join(SCENARIOS, 'sim', 'status-large-context.json')!r}])
                    print(helper.path)
                    print(helper.status().context_tokens)
                except quor.HelperNotFound as error:
                    print("not found:", error)
                {extra}
            """))
        result = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=30,
                                env={**os.environ, "PATH": "/usr/bin:/bin", **(env or {})})
        assert result.returncode == 0, result.stderr
        return result.stdout.splitlines()

    def test_explicit_path_that_is_not_a_program(self, tmp_path):
        with pytest.raises(quor.HelperNotFound):
            quor.AiHelper(str(tmp_path / "nothing"))
        (tmp_path / "plain").write_text("not executable")
        with pytest.raises(quor.HelperNotFound):
            quor.AiHelper(str(tmp_path / "plain"))

    def test_beside_the_running_program(self, tmp_path, sim):
        os.symlink(sim, tmp_path / "quor-ai-helper")
        assert self.run_host(str(tmp_path)) == [str(tmp_path / "quor-ai-helper"), "8192"]

    def test_in_the_installations_libexec(self, tmp_path, sim):
        (tmp_path / "bin").mkdir()
        (tmp_path / "libexec" / "quor").mkdir(parents=True)
        os.symlink(sim, tmp_path / "libexec" / "quor" / "quor-ai-helper")
        assert self.run_host(str(tmp_path / "bin")) == [str(tmp_path / "libexec" / "quor" / "quor-ai-helper"),
                                                        "8192"]

    def test_on_path_and_nowhere(self, tmp_path, sim):
        (tmp_path / "host").mkdir()
        (tmp_path / "tools").mkdir()
        os.symlink(sim, tmp_path / "tools" / "quor-ai-helper")
        lines = self.run_host(str(tmp_path / "host"), env={"PATH": f"/usr/bin:/bin:{tmp_path / 'tools'}"})
        assert lines == [str(tmp_path / "tools" / "quor-ai-helper"), "8192"]
        lines = self.run_host(str(tmp_path / "host"))
        assert len(lines) == 1 and lines[0].startswith("not found:")


class TestCancel:
    def test_cancel_from_another_thread_ends_the_turn_with_its_text(self, sim, scenario_file):
        scenario, transcript = scenario_file(WAITS)
        turn = quor.AiHelper(sim, args=[scenario, transcript]).start("Story")
        seen = threading.Event()
        threading.Thread(target=lambda: seen.wait(10) and turn.cancel()).start()
        events = []
        for event in turn:
            events.append(event)
            seen.set()
        assert events == [quor.Delta("Partial")]
        assert turn.text == "Partial" and turn.cancelled
        assert gone(turn.pid)

    def test_cancel_before_any_event_and_twice(self, sim, scenario_file):
        scenario, transcript = scenario_file(WAITS)
        turn = quor.AiHelper(sim, args=[scenario, transcript]).start("Story")
        turn.cancel()
        turn.cancel()
        # The cancel may reach the model before or after its first snapshot.
        assert turn.text in ("", "Partial")

    def test_leaving_the_loop_early_cancels_the_turn_and_reaps_the_helper(self, sim, tmp_path):
        transcript = str(tmp_path / "t.jsonl")
        turn = quor.AiHelper(sim, args=[TOOL_WAITS, transcript]).start("Weather?", tools=[slow_tool()])
        for event in turn:
            if isinstance(event, quor.ToolCall):
                break
        assert turn.finished
        assert gone(turn.pid, 1.0)
        # The helper was told to cancel (its waiting call got "cancelled"),
        # not merely cut off.
        assert transcript_tool_outputs(transcript) == ["cancelled"]

    def test_cancelling_the_asyncio_task_cancels_the_turn(self, sim, tmp_path):
        transcript = str(tmp_path / "t.jsonl")
        helper = quor.AiHelper(sim, args=[TOOL_WAITS, transcript])
        pids = []

        async def consume(started):
            turn = helper.astart("Weather?", tools=[slow_tool()])
            pids.append(turn.pid)
            async for event in turn:
                if isinstance(event, quor.ToolCall):
                    started.set()

        async def main():
            started = asyncio.Event()
            task = asyncio.create_task(consume(started))
            await asyncio.wait_for(started.wait(), 10)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(main())
        assert gone(pids[0])
        assert transcript_tool_outputs(transcript) == ["cancelled"]

    def test_cancelling_arespond_cancels_the_turn(self, sim, scenario_file):
        scenario, transcript = scenario_file(json.dumps(
            {"steps": [{"toolCall": {"name": "lookup", "arguments": "{}"}}, {"respond": "{}"}]}))
        helper = quor.AiHelper(sim, args=[scenario, transcript])
        called = threading.Event()

        def lookup(args):
            called.set()
            time.sleep(30)

        async def main():
            task = asyncio.create_task(helper.arespond("x", schema={"type": "object"},
                                                       tools=[quor.Tool("lookup", "", {}, lookup)]))
            await asyncio.get_running_loop().run_in_executor(None, called.wait, 10)
            started = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return time.monotonic() - started

        assert asyncio.run(main()) < 5
        deadline = time.monotonic() + 5
        while transcript_tool_outputs(transcript) != ["cancelled"] and time.monotonic() < deadline:
            time.sleep(0.02)
        assert transcript_tool_outputs(transcript) == ["cancelled"]


HOST_THAT_LEAVES = """
import sys, time
sys.path.insert(0, {lib!r})
import quor
helper = quor.AiHelper({sim!r}, args=[{scenario!r}])
turn = helper.start("Story")
print(turn.pid, flush=True)
{how}
"""


class TestTheChildsLife:
    @pytest.mark.parametrize("how", [
        "",  # the interpreter exits with the turn running
        "del turn; import gc; gc.collect(); print('collected', flush=True); time.sleep(30)",
        "first = next(iter(turn)); sys.exit(0)",
        "raise SystemExit(3)",
    ], ids=["interpreter exit", "garbage collected", "mid-iteration exit", "SystemExit"])
    def test_no_helper_outlives_the_host_or_stays_a_zombie(self, how, sim, scenario_file):
        scenario, _ = scenario_file(WAITS)
        code = HOST_THAT_LEAVES.format(lib=os.path.join(HERE, ".."), sim=sim, scenario=scenario, how=how)
        with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True) as host:
            pid = int(host.stdout.readline())
            if "gc.collect" in how:
                # Collected while the host lives: ended and reaped by the host,
                # not left a zombie.
                assert host.stdout.readline().strip() == "collected"
                assert gone(pid, 10), f"state {state_of(pid)}"
                host.kill()
            host.wait(timeout=20)
        assert gone(pid)

    def test_a_helper_that_ignores_its_input_and_sigterm_is_killed(self, tmp_path):
        stubborn = tmp_path / "stubborn"
        stubborn.write_text("#!/bin/sh\ntrap '' TERM\nexec sleep 60\n")
        stubborn.chmod(0o755)
        turn = quor.AiHelper(str(stubborn)).start("hi")
        started = time.monotonic()
        turn.close()
        took = time.monotonic() - started
        assert gone(turn.pid, 0.5)
        assert 2.5 < took < 10  # the input closed, the wait, SIGTERM ignored, SIGKILL

    def test_a_helper_that_exits_at_once_is_reported(self, tmp_path):
        broken = tmp_path / "broken"
        broken.write_text("#!/bin/sh\nexit 7\n")
        broken.chmod(0o755)
        with pytest.raises(quor.HelperExited) as caught:
            quor.AiHelper(str(broken)).start("hi").text
        assert caught.value.exit_status == 7 and caught.value.signal is None
        with pytest.raises(quor.HelperExited):
            quor.AiHelper(str(broken)).status()


class TestErrors:
    def test_every_kind_is_a_helper_error_with_its_own_class(self):
        from quor.errors import error_for_kind
        kinds = ["invalid_request", "concurrent_requests", "generation_failed", "unavailable", "context_window",
                 "rate_limited", "guardrail", "decoding", "tool_failed", "unsupported_schema",
                 "unsupported_language"]
        classes = {type(error_for_kind(kind, "m")) for kind in kinds}
        assert len(classes) == len(kinds)
        for kind in kinds:
            error = error_for_kind(kind, "m", "so far")
            assert isinstance(error, quor.HelperError) and error.kind == kind and error.partial_text == "so far"
        future = error_for_kind("brand_new", "m")
        assert type(future) is quor.HelperError and future.kind == "brand_new"
