#!/usr/bin/env python3
"""One machine's whole road through a pool, on loopback.

Starts the development hub (tests/fixtures/fake_hub/fake_hub.py) over TLS with a test certificate
authority made for this run, joins it, writes a contribution policy, starts the daemon with work
enabled and lets it claim, run and submit one WebAssembly job. Then stops the daemon with SIGTERM,
stops the hub and removes every file it made. Ctrl-C at any point does the same.

  local_pool.py --agent build/release/src/agent/lumaveste-agent --build-dir build/release
"""

import argparse
import base64
import ctypes
import datetime
import hashlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "fake_hub"))
import fake_hub  # noqa: E402

PR_SET_PDEATHSIG = 1
CONTRACT = "kelvo.contracts/1"
POOL_ID = "3b241101-e2bb-4255-8caf-4136c566a962"
INVITATION = "kelvo_invite_v1_" + "L" * 43
C_DIR = os.path.join(ROOT, "tests", "fixtures", "wasm", "c")
DESKTOP = os.path.join(ROOT, "tests", "fixtures", "hosts", "desktop", "sys", "class")
CATALOGUE = os.path.join("src", "agent_core", "generated", "agent_core", "runners",
                         "runner_texts.inc")
JOB_INPUT = b"the pool lends the spare time of its machines to the work of its members\n"
# Generous: the first cycle starts within a few seconds, the job takes well under one.
RESULT_LIMIT_SECONDS = 120
DRAIN_LIMIT_SECONDS = 15

# What a person reads for the daemon's event lines; other events are not shown.
PLAIN_WORDS = {
    "started": "daemon started",
    "session-opened": "session held with the hub",
    "eligibility": None,  # worded from its state
    "claimed": "job claimed: fetching it, running it in the WebAssembly runner, submitting",
    "result-accepted": "result accepted by the hub",
    "result-available": "the hub no longer wanted the result (the job went stale)",
    "released": "job handed back to the hub",
    "draining": "stopping: finishing up within the drain budget",
    "drain-complete": None,
    "claim-unavailable": "claim failed",
    "grant-incompatible": "the hub's job did not fit this machine",
    "execution-failed": "the job failed",
    "submission-unavailable": "the hub could not take the result yet",
}


def terminate_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Stop(Exception):
    """A failure ends the run; the cleanup follows."""


class Interrupted(Stop):
    """Ctrl-C or SIGTERM ends the run; the cleanup follows."""


def say(start, text):
    print(f"[{time.monotonic() - start:5.1f}s] {text}", flush=True)


def rfc3339(seconds_from_now):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def private_dir(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def write_private(path, text):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as f:
        f.write(text)


class Control:
    """The hub's plain loopback control port."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def post(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                         method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()

    def requests(self):
        with urllib.request.urlopen(self.base + "/requests", timeout=10) as answer:
            return [json.loads(line) for line in answer.read().decode().splitlines() if line]


def build_job(work, build_dir, clang):
    """The text statistics program as a WebAssembly module and as a native program: the ones a
    build with tests made, else compiled here."""
    built = os.path.join(build_dir, "tests", "fixtures", "wasm", "c")
    module = os.path.join(built, "text_stats.wasm")
    native = os.path.join(built, "text_stats_native")
    if os.path.isfile(module) and os.access(native, os.X_OK):
        with open(module, "rb") as f:
            return f.read(), native
    module = os.path.join(work, "text_stats.wasm")
    native = os.path.join(work, "text_stats_native")
    sources = [os.path.join(C_DIR, "text_stats.c")]
    compile_in(work, [clang, "--target=wasm32", "-ffreestanding", "-nostdlib", "-O2",
                      "-Wl,--no-entry", "-Wl,--export=kelvo_alloc", "-Wl,--export=kelvo_run",
                      "-o", module, *sources, os.path.join(C_DIR, "guest_wasm.c")])
    compile_in(work, [clang, "-O2", "-o", native, *sources,
                      os.path.join(C_DIR, "guest_native.c")])
    with open(module, "rb") as f:
        return f.read(), native


def compile_in(work, argv):
    """Runs one compiler call whose temporary objects stay in `work`, which the cleanup removes.
    It runs in a process group of its own, so a stop kills the driver and whatever it started
    before the cleanup removes their folder, rather than leaving them writing into /tmp."""
    temporary = private_dir(os.path.join(work, "tmp"))
    compiler = subprocess.Popen(argv, start_new_session=True, preexec_fn=terminate_with_parent,
                                env=dict(os.environ, TMPDIR=temporary))
    try:
        status = compiler.wait()
    except BaseException:
        try:
            os.killpg(compiler.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        compiler.wait()
        raise
    if status != 0:
        raise subprocess.CalledProcessError(status, argv)


def wasm_runner_digest(build_dir):
    """The certified digest of the WebAssembly runner, from the build's runner catalogue."""
    with open(os.path.join(build_dir, CATALOGUE)) as f:
        for line in f:
            if "k_wasm_batch_certified_runner" in line:
                return line.split('"')[1]
    raise Stop("the build's runner catalogue names no WebAssembly runner")


def offer_job(control, node_id, runner_digest, module):
    """Scripts the hub to hand this node one job, then no more."""
    grant = {
        "schemaVersion": CONTRACT, "assignmentId": str(uuid.uuid4()), "jobId": str(uuid.uuid4()),
        "nodeId": node_id, "workloadId": str(uuid.uuid4()), "fenceToken": str(uuid.uuid4()),
        "fenceEpoch": 1, "leaseExpiresAt": rfc3339(600), "runnerDigest": runner_digest,
        "inputDigest": digest(JOB_INPUT), "inputSizeBytes": len(JOB_INPUT),
        "policy": {"dataClassification": "public", "allowedOperatingSystems": ["linux"],
                   "allowedArchitectures": ["x86_64", "aarch64"], "runtime": "native-approved",
                   "networkAccess": "none", "secretAccess": "none", "hostFilesystemAccess": "none",
                   "maxRuntimeSeconds": 60,
                   "resources": {"cpuLogicalCores": 1, "memoryBytes": 64 << 20,
                                 "storageBytes": 1 << 20, "acceleratorVendor": None,
                                 "acceleratorMemoryBytes": None}},
        "wasmModuleDigest": digest(module), "wasmModuleSizeBytes": len(module)}
    claim = "/v1/agent/assignments/claim"
    control.post("/script", {"method": "POST", "path": claim, "status": 204, "body": ""})
    control.post("/script", {"method": "POST", "path": claim, "status": 200, "once": True,
                             "body": json.dumps(grant)})
    for path, data in (("/v1/agent/artifacts/" + digest(JOB_INPUT), JOB_INPUT),
                       ("/v1/agent/workload-modules/" + digest(module), module)):
        control.post("/script", {"method": "GET", "path": path, "status": 200,
                                 "body_base64": base64.b64encode(data).decode()})
    control.post("/script", {"method": "POST", "path": "/v1/agent/assignments/acknowledge",
                             "status": 202,
                             "body": json.dumps({"schemaVersion": CONTRACT,
                                                 "status": "acknowledged"})})
    control.post("/script", {"method": "POST", "path": "/v1/agent/wasm-results", "status": 202,
                             "body": json.dumps({"schemaVersion": CONTRACT, "status": "accepted",
                                                 "resultDigest": "sha256:r",
                                                 "evidenceDigest": "sha256:e"})})


def readable_host():
    """Whether this machine shows the thermal zones and power supplies eligibility reads."""
    def entries(path):
        try:
            return os.listdir(path)
        except OSError:
            return []
    return (any(name.startswith("thermal_zone") for name in entries("/sys/class/thermal"))
            and bool(entries("/sys/class/power_supply")))


def in_desktop_namespace(command):
    """The command in a private mount namespace that shows the desktop fixture's /sys/class."""
    binds = " && ".join(
        f"mount --bind {shlex.quote(os.path.join(DESKTOP, name))} /sys/class/{name}"
        for name in ("thermal", "power_supply"))
    return ["unshare", "-rm", "sh", "-c", binds + ' && exec "$@"', "sh", *command]


class Pool:
    def __init__(self, agent, build_dir, start, verbose):
        self.agent = agent
        self.verbose = verbose
        self.build_dir = build_dir
        self.start = start
        self.temp = None
        self.hub = None
        self.daemon = None
        self.control = None
        self.events = []
        self.events_lock = threading.Condition()

    def say(self, text):
        say(self.start, text)

    # The child processes get their own process groups: Ctrl-C reaches this script alone, which
    # then stops them in order. Should this script be killed outright, they get SIGTERM.
    def spawn(self, argv, **kwargs):
        return subprocess.Popen(argv, start_new_session=True, preexec_fn=terminate_with_parent,
                                **kwargs)

    def run(self):
        self.temp = private_dir(tempfile.mkdtemp(prefix="lumaveste-pool-"))
        hub_dir = private_dir(os.path.join(self.temp, "hub"))
        state = private_dir(os.path.join(self.temp, "state"))
        home = private_dir(os.path.join(self.temp, "home"))
        run_dir = private_dir(os.path.join(self.temp, "run"))
        job_dir = private_dir(os.path.join(self.temp, "job"))

        self.hub = self.spawn([sys.executable, fake_hub.__file__, "--state-dir", hub_dir],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ports = json.loads(self.hub.stdout.readline() or "null")
        if not ports:
            raise Stop("the development hub did not start")
        url = f"https://127.0.0.1:{ports['hub']}"
        control = self.control = Control(ports["control"])
        control.post("/credentials", {"enroll": {"poolId": POOL_ID}})
        self.say(f"hub up: development hub at {url}, with a certificate authority made for "
                 "this run")

        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home,
               "KELVO_LINUX_DEVICE_CUSTODY": "headless-file",
               "KELVO_AGENT_STATE_PATH": os.path.join(state, "identity.json")}
        with open(ports["ca"]) as f:
            code = fake_hub.join_code(url, POOL_ID, INVITATION, f.read())
        ca_path = os.path.join(state, "hub-ca.pem")
        joined = subprocess.run([self.agent, "join"], env=dict(
            env, KELVO_JOIN_CODE=code, KELVO_JOIN_CA_OUTPUT_PATH=ca_path),
            capture_output=True, text=True)
        if joined.returncode != 0:
            raise Stop("join failed: " + joined.stderr.strip())
        node_id = json.loads(joined.stdout)["nodeId"]
        self.say(f"joined: this machine is node {node_id} of the pool")

        policy = os.path.join(state, "policy.json")
        write_private(policy, json.dumps({
            "schemaVersion": "kelvo.contribution-policy/1", "enabled": True, "idleSeconds": 0,
            "onlyOnAc": False, "minBatteryPercent": 0}))
        self.say("policy written: contribute whenever the machine is eligible")

        module, native = build_job(job_dir, self.build_dir, shutil.which("clang") or "clang")
        offer_job(control, node_id, wasm_runner_digest(self.build_dir), module)
        self.say(f"job ready at the hub: text statistics, a {len(module)}-byte WebAssembly "
                 "module built from tests/fixtures/wasm/c")

        command = [self.agent, "run"]
        if not readable_host():
            command = in_desktop_namespace(command)
            self.say("no thermal zones or power supplies here, so the daemon runs in a private "
                     "mount namespace that shows a desktop's (tests/fixtures/hosts/desktop)")
        daemon_env = dict(env, KELVO_WORK_ENABLED="1", KELVO_CONTROL_PLANE_URL=url,
                          KELVO_TLS_CA_PATH=ca_path, KELVO_CONTRIBUTION_POLICY_PATH=policy,
                          KELVO_AGENT_JOURNAL_PATH=os.path.join(state, "journal.json"),
                          KELVO_AGENT_CONTROL_SOCKET_PATH=os.path.join(run_dir, "control.sock"),
                          KELVO_HARDWARE_SENSING_ENABLED="1")
        with open(os.path.join(self.temp, "daemon.err"), "w") as errors:
            self.daemon = self.spawn(command, env=daemon_env, stdout=subprocess.PIPE,
                                     stderr=errors, text=True)
        threading.Thread(target=self.read_events, daemon=True).start()

        self.wait_for("result-accepted", RESULT_LIMIT_SECONDS)
        submitted = [r for r in control.requests() if r["path"] == "/v1/agent/wasm-results"]
        output = base64.b64decode(json.loads(submitted[-1]["body"])["outputBase64"])
        expected = subprocess.run([native], input=JOB_INPUT, capture_output=True, check=True).stdout
        self.show_outputs(output, expected)
        self.stop_daemon()
        return output == expected

    def read_events(self):
        for line in self.daemon.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if not isinstance(event, dict):
                continue
            if self.verbose:
                print("    " + line.rstrip(), flush=True)
            if "event" not in event:
                # The submitter's outcome record stands beside the events.
                event = {"event": "result-" + str(event.get("status")), "outcome": event}
            self.tell(event)
            with self.events_lock:
                self.events.append(event)
                self.events_lock.notify_all()
        with self.events_lock:
            self.events.append({"event": "exited"})
            self.events_lock.notify_all()

    def tell(self, event):
        name = event["event"]
        if name == "eligibility":
            state = event.get("state", "")
            self.say("machine eligible to contribute" if state == "eligible"
                     else f"machine not eligible ({state.split(':', 1)[-1]}), waiting")
        elif name in ("claim-unavailable", "grant-incompatible", "execution-failed"):
            self.say(f"{PLAIN_WORDS.get(name) or 'claim failed'}: {event.get('error')}")
        elif name == "drain-complete":
            late = event.get("stepsTimedOut") or []
            self.say(f"daemon drained in {event.get('drainMilliseconds')} ms"
                     + (f", cutting short: {', '.join(map(str, late))}" if late else ""))
        elif PLAIN_WORDS.get(name):
            self.say(PLAIN_WORDS[name])

    def wait_for(self, name, limit):
        deadline = time.monotonic() + limit
        with self.events_lock:
            while True:
                names = [e["event"] for e in self.events]
                if name in names:
                    return
                if "exited" in names:
                    raise Stop(f"the daemon ended before {name}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Stop(f"no {name} within {limit} seconds")
                self.events_lock.wait(left)

    def show_outputs(self, output, expected):
        self.say("the job's output (text statistics of its input), beside the same program built "
                 "natively:")
        left = output.decode(errors="replace").splitlines()
        right = expected.decode(errors="replace").splitlines()
        title = "the result the hub accepted"
        width = max(len(line) for line in left + [title])
        print(f"    {title:<{width}}  | native build", flush=True)
        for i in range(max(len(left), len(right))):
            a = left[i] if i < len(left) else ""
            b = right[i] if i < len(right) else ""
            print(f"    {a:<{width}}  | {b}", flush=True)
        self.say("outputs match" if output == expected else "OUTPUTS DIFFER")

    def stop_daemon(self):
        self.say("sending SIGTERM to the daemon")
        self.daemon.send_signal(signal.SIGTERM)
        try:
            self.daemon.wait(DRAIN_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Stop(f"the daemon did not stop within {DRAIN_LIMIT_SECONDS} seconds")
        if self.daemon.returncode != 0:
            raise Stop(f"the daemon exited with status {self.daemon.returncode}")
        self.say("daemon stopped")

    def show_trail(self):
        """What the daemon wrote on standard error and what the hub saw, for a failed run."""
        if self.temp is None:
            return
        try:
            with open(os.path.join(self.temp, "daemon.err"), errors="replace") as f:
                errors = f.read().strip()
        except OSError:
            errors = ""
        if errors:
            print("the daemon's standard error:\n" + errors[-4000:], flush=True)
        if self.control is not None:
            try:
                seen = []
                for r in self.control.requests():
                    route = f"{r['method']} {r['path']}"
                    if seen and seen[-1][0] == route:
                        seen[-1][1] += 1
                    else:
                        seen.append([route, 1])
                print("the hub saw: " + ", ".join(
                    route + (f" (x{count})" if count > 1 else "") for route, count in seen),
                    flush=True)
            except OSError:
                pass

    def cleanup(self):
        """Stops whatever still runs and removes the temporary directory; safe to call twice."""
        for name, child in (("daemon", self.daemon), ("hub", self.hub)):
            if child is None:
                continue
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(DRAIN_LIMIT_SECONDS)
                except subprocess.TimeoutExpired:
                    pass
            # Anything the child left in its process group (a runner child) goes too.
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                print(f"warning: the {name} (pid {child.pid}) did not end", file=sys.stderr)
        self.daemon = self.hub = None
        if self.temp is not None:
            shutil.rmtree(self.temp, ignore_errors=True)
            self.temp = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="the lumaveste-agent executable")
    parser.add_argument("--build-dir", required=True, help="the build it comes from")
    parser.add_argument("--verbose", action="store_true", help="print every event line too")
    args = parser.parse_args()

    def interrupted(signum, _frame):
        raise Interrupted(f"interrupted ({signal.Signals(signum).name})")

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    start = time.monotonic()
    pool = Pool(os.path.abspath(args.agent), os.path.abspath(args.build_dir), start,
                args.verbose)
    ok = False
    try:
        ok = pool.run()
    except Stop as stop:
        say(start, f"stopped: {stop}")
        if not isinstance(stop, Interrupted):
            pool.show_trail()
    except (OSError, subprocess.CalledProcessError) as error:
        say(start, f"failed: {error}")
    finally:
        # A second Ctrl-C during the cleanup must not leave anything behind.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        pool.cleanup()
    say(start, "hub stopped, temporary directory removed")
    if ok:
        say(start, "done: this machine joined a pool, took a job, ran it and the hub accepted "
                   "the result")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
