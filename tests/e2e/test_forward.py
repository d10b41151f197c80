"""yulotify-forward, end to end: the real daemon writes a queue file, the
installed forwarder moves its lines to a real nats-server with JetStream,
and the stream is read back with yulotify-forward-dump."""

import fcntl
import json
import shlex
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from forward_harness import (  # noqa: F401 (fixtures: forwarders, nats)
    STREAM, SUBJECT, Forwarder, NatsServer, append_lines, assert_exactly_once,
    create, create_line, forwarders, jetstream_api, nats, paths,
    setup_appliance, stream_count, wait_stream)
from harness import LINE_TIMEOUT, monitor, wait_until

QUEUE_LIMIT = 104857600


def test_ten_thousand_creations_arrive_in_order_exactly_once(
        make_appliance, nats, forwarders, yulotifyd_prefix, tmp_path):
    app, q = setup_appliance(make_appliance)
    nats.start()
    fwd = Forwarder(yulotifyd_prefix, tmp_path, nats, q)
    forwarders.append(fwd)
    fwd.start()
    names = ["f%05d" % i for i in range(10000)]
    create(app, names)
    messages = wait_stream(yulotifyd_prefix, nats, len(names), fwd)
    assert paths(messages) == ["/vol1/Public/" + n for n in names]
    assert len(set(m["id"] for m in messages)) == len(messages)
    host = socket.gethostname()
    for i, m in enumerate(messages):
        assert m["host"] == host and m["event"] == "64"
        assert m["id"].startswith("%s:%s:" % (host, q))
        assert m["id"].endswith(":%d" % i)
    assert fwd.stop() == 0
    # Once acknowledged, nothing is left: the spool is compacted.
    spools = list((tmp_path / "spool").glob("*.spool"))
    assert len(spools) == 1 and spools[0].stat().st_size == 0
    assert q.stat().st_size == 0
    # State changes are logged, not lines.
    assert len(fwd.log().splitlines()) < 10, fwd.log()


def test_server_stopped_in_a_burst_loses_nothing_doubles_nothing(
        make_appliance, nats, forwarders, yulotifyd_prefix, tmp_path):
    app, q = setup_appliance(make_appliance)
    nats.start()
    fwd = Forwarder(yulotifyd_prefix, tmp_path, nats, q)
    forwarders.append(fwd)
    fwd.start()
    first = ["a%04d" % i for i in range(3000)]
    create(app, first)
    assert wait_until(lambda: stream_count(yulotifyd_prefix, nats) > 0, 30), fwd.log()
    nats.stop()
    second = ["b%04d" % i for i in range(2000)]
    create(app, second)
    fwd.wait_log("disconnected from the server")
    # The queue file keeps being emptied into the spool meanwhile.
    spool = next((tmp_path / "spool").glob("*.spool"))
    assert wait_until(lambda: spool.stat().st_size > 0 and q.stat().st_size == 0
                      and b"b1999" in spool.read_bytes(), 30), fwd.log()
    nats.start()
    messages = wait_stream(yulotifyd_prefix, nats, 5000, fwd)
    assert_exactly_once(messages, ["/vol1/Public/" + n for n in first + second])
    assert fwd.stop() == 0
    assert fwd.log().count("disconnected from the server") == 1, fwd.log()


def test_forwarder_killed_mid_stream_sends_again_stored_once(
        make_appliance, nats, forwarders, yulotifyd_prefix, tmp_path):
    app, q = setup_appliance(make_appliance)
    nats.start()
    fwd = Forwarder(yulotifyd_prefix, tmp_path, nats, q)
    forwarders.append(fwd)
    fwd.start()
    names = ["k%04d" % i for i in range(6000)]
    create(app, names)
    assert wait_until(lambda: stream_count(yulotifyd_prefix, nats) > 0, 30), fwd.log()
    fwd.kill()
    fwd.start()
    messages = wait_stream(yulotifyd_prefix, nats, len(names), fwd)
    assert_exactly_once(messages, ["/vol1/Public/" + n for n in names])
    assert fwd.stop() == 0


def test_spool_bound_stops_taking_and_the_reset_lines_arrive(
        make_appliance, nats, forwarders, yulotifyd_prefix, tmp_path):
    app, q = setup_appliance(make_appliance)
    # The server is not running yet.
    fwd = Forwarder(yulotifyd_prefix, tmp_path, nats, q, "--spool-max", "4K")
    forwarders.append(fwd)
    fwd.start()
    create(app, ["s%03d" % i for i in range(200)])
    fwd.wait_log("spool full")
    spool = next((tmp_path / "spool").glob("*.spool"))
    spooled = [json.loads(t) for t in spool.read_text().splitlines()]
    assert len(spooled) >= 50
    # Past the bound nothing is taken: the queue file keeps what comes.
    create(app, ["late"])
    assert wait_until(lambda: q.exists() and b"late" in q.read_bytes(),
                      LINE_TIMEOUT), fwd.log()
    assert [json.loads(t) for t in spool.read_text().splitlines()] == spooled
    # The daemon's own bound then applies: past 100 MiB it resets the file.
    with open(q, "r+b") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.truncate(QUEUE_LIMIT + 1)
        fcntl.flock(f, fcntl.LOCK_UN)
    create(app, ["resets"])
    assert wait_until(lambda: q.stat().st_size < 1000, LINE_TIMEOUT), fwd.log()
    nats.start()
    messages = wait_stream(yulotifyd_prefix, nats, len(spooled) + 2, fwd)
    assert [m["line"] for m in messages] == spooled + [
        {"event": 1024, "is_dir": False, "path": ""},
        {"event": 512, "is_dir": True, "path": "/vol1/Public"},
    ]
    assert fwd.stop() == 0
    assert fwd.log().count("spool full") == 1, fwd.log()


def put_stream(server: NatsServer, subjects, max_msg_size=None,
               update=False):
    config = {"name": STREAM, "subjects": subjects, "storage": "file"}
    if max_msg_size is not None:
        config["max_msg_size"] = max_msg_size
    verb = "UPDATE" if update else "CREATE"
    answer = jetstream_api(server, "$JS.API.STREAM.%s.%s" % (verb, STREAM),
                           config)
    assert answer is not None and "error" not in answer, answer
    return answer


OVERSIZE_LOG = "is larger than the server takes"


@pytest.mark.parametrize("stream_kind,limit_set", [
    ("own", "before the start"),
    ("own", "while it runs"),
    ("shared", "while it runs"),
])
def test_line_larger_than_the_stream_takes_becomes_a_rescan_in_its_place(
        nats, forwarders, yulotifyd_prefix, tmp_path, stream_kind, limit_set):
    """A stream whose maximum message size is below one line in the middle
    of a burst: every other line arrives once and in order, the large one
    as a rescan of its directory at its place, logged once. "while it
    runs": the forwarder learns the limit from the server's refusal in the
    middle of an asynchronous batch."""
    nats.start()
    subjects = [SUBJECT] if stream_kind == "own" else ["yulotifyd.test.>"]
    limit = 512
    put_stream(nats, subjects,
               max_msg_size=limit if limit_set == "before the start" else None)
    q = tmp_path / "q.queue"
    q.touch()
    fwd = Forwarder(yulotifyd_prefix, tmp_path, nats, q)
    forwarders.append(fwd)
    expected = []
    if limit_set == "while it runs":
        expected = [create_line("early%02d" % i) for i in range(10)]
        append_lines(q, expected)
        fwd.start()
        wait_stream(yulotifyd_prefix, nats, len(expected), fwd)
        put_stream(nats, subjects, max_msg_size=limit, update=True)
    else:
        fwd.start()
    burst = [create_line("f%04d" % i) for i in range(1500)]
    big = 700
    burst[big] = create_line("x" * 1000)
    append_lines(q, burst)
    expected += burst
    messages = wait_stream(yulotifyd_prefix, nats, len(expected), fwd)
    assert len(messages) == len(expected), fwd.log()
    at = len(expected) - len(burst) + big
    rescan = {"event": 512, "is_dir": True, "path": "/vol1/Public/d"}
    assert [m["line"] for m in messages] == \
        expected[:at] + [rescan] + expected[at + 1:]
    assert messages[at]["event"] == "512"
    # In the stream's order and under the spool's numbers: the rescan
    # line took the large line's id.
    assert [int(m["id"].rsplit(":", 1)[1]) for m in messages] == \
        list(range(len(expected)))
    assert fwd.log().count(OVERSIZE_LOG) == 1, fwd.log()
    if limit_set == "while it runs":
        # The server did refuse it first, and said why.
        assert "cannot publish: message size exceeds maximum allowed" in \
            fwd.log(), fwd.log()
    assert fwd.stop() == 0


def spool_file(root: Path) -> Path:
    spools = list((root / "spool").glob("*.spool"))
    assert len(spools) == 1, spools
    return spools[0]


@pytest.mark.parametrize("syscall,when,saved_seq,cut", [
    ("rename", 2, 0, False),      # before the new position is saved
    ("ftruncate", 1, 10, False),  # saved, the spool file not yet cut
    ("rename", 3, 10, True),      # cut, its offset 0 not yet saved
])
def test_killed_while_emptying_the_spool_the_restart_reuses_no_id(
        nats, forwarders, yulotifyd_prefix, tmp_path, syscall, when,
        saved_seq, cut):
    """Everything in the spool acknowledged, the forwarder is killed at one
    step of emptying the spool (the kill injected into the system call);
    the lines taken after the restart get ids the stream has not seen, so
    none is dropped as a duplicate."""
    nats.start()
    q = tmp_path / "q.queue"
    q.touch()
    fwd = Forwarder(yulotifyd_prefix, tmp_path, nats, q)
    forwarders.append(fwd)
    # A first run makes the spool, so that its file can be named below.
    fwd.start()
    fwd.wait_log("connected to")
    assert fwd.stop() == 0
    spool = spool_file(tmp_path)
    first = [create_line("a%02d" % i) for i in range(10)]
    append_lines(q, first)
    # rename counts the forwarder's own state saves (one at the start, one
    # per acknowledgement, one after the cut); ftruncate is counted on the
    # spool file alone.
    if shutil.which("strace") is None:
        pytest.fail("strace is not installed (apt-get install strace)")
    strace = ["strace", "-f", "-qq", "-o", "/dev/null",
              "-e", "trace=" + syscall,
              "-e", "inject=%s:signal=KILL:when=%d" % (syscall, when)]
    if syscall == "ftruncate":
        strace += ["-P", str(spool)]
    before = len(fwd.log())
    fwd.start(wrapper=strace + ["--"])
    fwd.wait_exit(30)
    # Killed, not stopped, at the step meant.
    assert "stopping" not in fwd.log()[before:], fwd.log()
    assert q.stat().st_size == 0  # the lines had been spooled
    state = json.loads(spool.with_suffix(".state").read_text())
    assert state["acked_seq"] == saved_seq, state
    assert (spool.stat().st_size == 0) == cut
    fwd.start()
    second = [create_line("b%02d" % i) for i in range(10)]
    append_lines(q, second)
    messages = wait_stream(yulotifyd_prefix, nats, 20, fwd)
    assert [m["line"] for m in messages] == first + second, fwd.log()
    assert len(set(m["id"] for m in messages)) == 20
    assert fwd.stop() == 0
    assert spool.stat().st_size == 0


def unit_argv(prefix: Path, config: Path, program: str = "yulotify-forward"):
    """The command line of `program` (the forwarder, or yulotify-sink) as
    its installed unit gives it, with the unit's capability bounding set
    and no new privileges (setpriv), for the configuration file `config`."""
    unit = prefix / "lib" / "systemd" / "system" / (program + "@.service")
    exec_start, caps = None, None
    for line in unit.read_text().splitlines():
        if line.startswith("ExecStart="):
            exec_start = shlex.split(line.split("=", 1)[1])
        elif line.startswith("CapabilityBoundingSet="):
            caps = [c[4:].lower() for c in line.split("=", 1)[1].split()]
    assert exec_start and caps is not None, unit.read_text()
    conf = "/etc/yulotifyd/%s/%%i.conf" % program[len("yulotify-"):]
    assert conf in exec_start
    exec_start[exec_start.index(conf)] = str(config)
    exec_start[0] = str(prefix / "bin" / program)
    bounding = ",".join(["-all"] + ["+" + c for c in caps])
    return [shutil.which("setpriv"), "--no-new-privs",
            "--bounding-set=" + bounding, "--inh-caps=-all", "--"] + exec_start


def write_config(path: Path, text: str, mode: int = 0o600) -> Path:
    path.write_text(text)
    path.chmod(mode)
    return path


def test_unit_refuses_a_queue_in_tmp_and_an_open_configuration(
        yulotifyd_prefix, tmp_path):
    """Under its unit's private /tmp a queue file there would look empty for
    ever: it is refused, saying where queue files may live. A configuration
    file that others may read is refused too. Both exit 2, which the unit
    does not restart."""
    conf = write_config(tmp_path / "fwd.conf",
                        "server=nats://user:pa55word@127.0.0.1:1\n"
                        "subject=%s\nqueue=/tmp/some/where.queue\n"
                        "spool=%s\n" % (SUBJECT, tmp_path / "spool"))
    r = subprocess.run(unit_argv(yulotifyd_prefix, conf), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 2, r.stderr
    assert "/tmp/some/where.queue is under /tmp, which this forwarder " \
        "cannot see" in r.stderr
    assert "/var, /srv or a data volume" in r.stderr
    conf.chmod(0o644)
    r = subprocess.run(unit_argv(yulotifyd_prefix, conf), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 2, r.stderr
    assert "readable or writable by others" in r.stderr
    assert "pa55word" not in r.stderr


def test_under_its_unit_the_forwarder_is_the_queues_owner_and_a_planted_link_reaches_nothing(
        make_appliance, nats, forwarders, yulotifyd_prefix, tmp_path):
    """Started as its unit starts it (root, the unit's capabilities), for a
    queue in a directory of an unprivileged user's on a data volume: it
    forwards that user's lines as that user; when the user replaces the
    queue file with a link to a file of root's, the target keeps every byte
    and nothing of it is published. The password in the server URL is
    never logged."""
    app = make_appliance()
    app.add_volume(1, "/vol1")
    app.add_share("Public", "/vol1/Public")
    app.add_queue("system", "q.json", app.queue_path("q.queue"),
                  [monitor("Public", events=["create"])])
    app.start()
    app.wait_ready()
    nats.start()
    user_dir = "/vol1/u"
    app.run_in_ns(["mkdir", "-m", "0755", user_dir])
    app.run_in_ns(["chown", "65534:65534", user_dir])
    victim = app.ns_path("/vol1/victim")
    victim.write_text('{"event":64,"is_dir":false,"path":"/root-secret"}\n')
    victim.chmod(0o600)
    queue = user_dir + "/q.queue"
    lines = [create_line("u%02d" % i) for i in range(5)]
    app.run_as(["sh", "-c", "umask 022; cat > " + queue],
               input=b"".join(json.dumps(l).encode() + b"\n" for l in lines),
               check=True)
    conf = write_config(
        tmp_path / "fwd.conf",
        "server=nats://user:pa55word@127.0.0.1:%d\nsubject=%s\nstream=%s\n"
        "queue=%s\nspool=/vol1/spool\ninterval=50\n"
        % (nats.port, SUBJECT, STREAM, queue))
    fwd = Forwarder(yulotifyd_prefix, tmp_path, nats, None,
                    argv=unit_argv(yulotifyd_prefix, conf))
    forwarders.append(fwd)
    fwd.start(wrapper=["nsenter", "--target", str(app.pid), "--mount", "--"])
    messages = wait_stream(yulotifyd_prefix, nats, len(lines), fwd)
    assert [m["line"] for m in messages] == lines
    assert "running as nobody (owner of /vol1/u)" in fwd.log()
    spool_dir = app.ns_path("/vol1/spool/nobody")
    assert spool_dir.stat().st_uid == 65534
    # The user plants a link to root's file in place of the queue file.
    app.run_as(["sh", "-c", "rm %s && ln -s /vol1/victim %s" % (queue, queue)],
               check=True)
    # The forwarder says it could not take that file (as that user it
    # cannot even open the target; it may refuse the link before that).
    fwd.wait_log(queue)
    assert victim.read_text() == \
        '{"event":64,"is_dir":false,"path":"/root-secret"}\n'
    assert victim.stat().st_uid == 0 and victim.stat().st_mode & 0o777 == 0o600
    assert stream_count(yulotifyd_prefix, nats) == len(lines)
    assert fwd.proc.poll() is None
    assert "pa55word" not in fwd.log()
    fwd.stop()
