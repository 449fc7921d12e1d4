#!/usr/bin/python3
"""A stand-in for a later restic (0.17), for the tests of encrypted backups. Debian ships restic
0.14, and the program reads the answers of both; this script lets the tests drive the later
answers through the real program. It runs Debian's restic for the work itself (the repository,
the snapshots and the restored files are real) and changes only what later versions do
differently:

- exit codes: 10 when there is no repository, 11 when another process holds a lock that stops
  the call, 12 when the password does not open the repository (0.14 ends all three with exit
  code 1 and a line of text);
- the backup's "summary" message names the new snapshot by its full id of 64 hex digits (0.14:
  the short id of 8);
- "restore --json" prints "status" messages with the totals and a "summary" message with the
  counts restored (0.14 prints neither);
- "restore -- {id}:{folder}" restores that folder of the snapshot straight into the target
  (0.14 knows no such argument and answers "no matching ID found for prefix").

It checks its call as the program must make it: the repository and the password come only in
the environment (RESTIC_REPOSITORY, RESTIC_PASSWORD; no other RESTIC_ variable than the cache
folder and the progress rate), never on the command line; only "-o" options stand before the
subcommand; a snapshot named by the caller stands after "--". A call that breaks one of these
ends with exit code 99 and a line "stand-in: ..." on standard error.

The tests steer it through the folder that STANDIN_RESTIC_DIR names. Each call is appended to
"calls.jsonl" as {"args": [...]} (the arguments only; the environment holds secrets). Files the
test puts there change one call:
- "unreadable" (a path): the backup leaves that file out and reports it unreadable with exit
  code 3, as restic does for a file it may not read (the tests run as root, who reads all);
- "hold-backup": after its summary the backup writes "held-backup" and waits to be ended;
- "hold-forget": "forget" writes "held-forget" and waits to be ended before it starts;
- "hold-restore": after the files are restored the restore writes "held-restore" and waits.
The waits stand for a call that is still running when the test cancels it.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ALLOWED_RESTIC_VARIABLES = {"RESTIC_REPOSITORY", "RESTIC_PASSWORD", "RESTIC_CACHE_DIR", "RESTIC_PROGRESS_FPS"}
PASSWORD_FLAGS = ("-p", "--password-file", "--password-command", "-r", "--repo", "--repository-file",
                  "--insecure-no-password", "--key-hint")


def refuse(text):
    sys.stderr.write("stand-in: %s\n" % text)
    sys.exit(99)


def control(name):
    folder = os.environ.get("STANDIN_RESTIC_DIR")
    return os.path.join(folder, name) if folder else None


def has_control(name):
    path = control(name)
    return path is not None and os.path.exists(path)


def hold(marker):
    path = control(marker)
    with open(path, "w") as f:
        f.write(str(os.getpid()))
    while True:
        time.sleep(3600)


def check_call(args):
    password = os.environ.get("RESTIC_PASSWORD", "")
    if not password or not os.environ.get("RESTIC_REPOSITORY"):
        refuse("the repository and its password must come in the environment")
    for name in os.environ:
        if name.startswith("RESTIC_") and name not in ALLOWED_RESTIC_VARIABLES:
            refuse("an inherited variable reached restic: " + name)
    secrets = [password] + [os.environ[n] for n in ("AWS_SECRET_ACCESS_KEY",) if os.environ.get(n)]
    for arg in args:
        if any(secret in arg for secret in secrets):
            refuse("a secret stands on the command line")
        if arg.split("=", 1)[0] in PASSWORD_FLAGS:
            refuse("a password or repository option stands on the command line: " + arg)
    i = 0
    while i < len(args) and args[i] == "-o":
        if i + 1 >= len(args):
            refuse("-o without its value")
        i += 2
    if i >= len(args):
        refuse("no subcommand")
    if args[i].startswith("-"):
        refuse("an option other than -o stands before the subcommand: " + args[i])
    return args[:i], args[i], args[i + 1:]


def log_call(args):
    path = control("calls.jsonl")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"args": args}) + "\n")


def real_restic():
    for folder in ("/usr/bin", "/usr/local/bin"):
        path = os.path.join(folder, "restic")
        if os.path.isfile(path) and os.path.realpath(path) != os.path.realpath(__file__):
            return path
    refuse("Debian's restic is not installed")


def later_exit_code(code, lines):
    """The code a later restic gives where 0.14 ends with 1 and a line of text."""
    if code != 1:
        return code
    text = "\n".join(lines).lower()
    if "wrong password or no key found" in text:
        return 12
    if "repository is already locked" in text:
        return 11
    if "unable to open config file" in text and ("no such file or directory" in text or "does not exist" in text):
        return 10
    return code


def run(argv, on_stdout_line, stdin=subprocess.DEVNULL):
    """Runs Debian's restic: its standard error passed on and kept, each output line handed on."""
    child = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    errors = []

    def drain():
        for line in child.stderr:
            errors.append(line.rstrip("\n"))
            sys.stderr.write(line)
            sys.stderr.flush()

    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()
    for line in child.stdout:
        on_stdout_line(line.rstrip("\n"))
    code = child.wait()
    drainer.join()
    return later_exit_code(code, errors)


def emit(value):
    sys.stdout.write(json.dumps(value, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def passthrough(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def capture(argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return done.returncode, done.stdout


def full_snapshot_id(restic, short_id):
    code, out = capture(restic + ["snapshots", "--json", "--no-lock", "--", short_id])
    if code != 0:
        refuse("the new snapshot %s could not be listed" % short_id)
    for snapshot in json.loads(out):
        if snapshot.get("id", "").startswith(short_id):
            return snapshot["id"]
    refuse("the new snapshot %s is not listed" % short_id)


def backup(restic, rest):
    unreadable = None
    if has_control("unreadable"):
        with open(control("unreadable")) as f:
            unreadable = f.read().strip()
        # Left out as restic leaves out a file it cannot open; the source folder stays last.
        rest = rest[:-1] + ["--exclude", unreadable] + rest[-1:]

    def on_line(line):
        try:
            value = json.loads(line)
        except ValueError:
            passthrough(line)
            return
        if isinstance(value, dict) and value.get("message_type") == "summary" and value.get("snapshot_id"):
            value["snapshot_id"] = full_snapshot_id(restic, value["snapshot_id"])
        emit(value)

    code = run(restic + ["backup"] + rest, on_line)
    if code == 0 and unreadable:
        sys.stderr.write(json.dumps({"message_type": "error",
                                     "error": {"message": "open %s: permission denied" % unreadable},
                                     "during": "archival", "item": unreadable}) + "\n")
        code = 3
    if code in (0, 3) and has_control("hold-backup"):
        hold("held-backup")
    return code


def snapshot_argument(rest):
    if "--" not in rest or rest.index("--") != len(rest) - 2:
        refuse("the snapshot must stand alone after --")
    return rest[:-2], rest[-1]


def tree_counts(folder):
    files = size = 0
    for root, _dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files += 1
                size += os.path.getsize(path)
    return files, size


def planned_counts(restic, snapshot, folder):
    """What the restore is about to write: the files below `folder` of the snapshot."""
    code, out = capture(restic + ["ls", "--json", "--no-lock", "--", snapshot])
    below = folder.rstrip("/") + "/"
    files = size = 0
    if code == 0:
        for line in out.splitlines():
            try:
                node = json.loads(line)
            except ValueError:
                continue
            if node.get("struct_type") == "node" and node.get("type") == "file" and node["path"].startswith(below):
                files += 1
                size += node.get("size", 0)
    return files, size


def restore(restic, rest):
    options, snapshot = snapshot_argument(rest)
    if "--target" not in options:
        refuse("restore without --target")
    target = options[options.index("--target") + 1]
    plain = [o for o in options if o != "--json"]
    snapshot_id, _, folder = snapshot.partition(":")
    started = time.monotonic()
    total_files, total_bytes = planned_counts(restic, snapshot_id, folder)
    emit({"message_type": "status", "seconds_elapsed": 0, "percent_done": 0, "total_files": total_files,
          "files_restored": 0, "total_bytes": total_bytes, "bytes_restored": 0})
    if not folder:
        code = run(restic + ["restore"] + plain + ["--", snapshot_id], lambda line: None)
    else:
        # The folder's own content lands in the target: restored beside it, then moved in.
        scratch = tempfile.mkdtemp(prefix=".standin-restore-", dir=os.path.dirname(os.path.abspath(target)))
        try:
            scratch_options = list(plain)
            scratch_options[scratch_options.index("--target") + 1] = scratch
            code = run(restic + ["restore"] + scratch_options + ["--include", folder, "--", snapshot_id],
                       lambda line: None)
            below = os.path.join(scratch, folder.lstrip("/"))
            if code == 0 and os.path.isdir(below):
                for name in os.listdir(below):
                    os.rename(os.path.join(below, name), os.path.join(target, name))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if code != 0:
        return code
    files, size = tree_counts(target)
    elapsed = int(time.monotonic() - started)
    emit({"message_type": "status", "seconds_elapsed": elapsed, "percent_done": 1, "total_files": total_files,
          "files_restored": files, "total_bytes": total_bytes, "bytes_restored": size})
    emit({"message_type": "summary", "seconds_elapsed": elapsed, "total_files": total_files,
          "files_restored": files, "files_skipped": 0, "total_bytes": total_bytes, "bytes_restored": size,
          "bytes_skipped": 0})
    if has_control("hold-restore"):
        hold("held-restore")
    return 0


def main():
    args = sys.argv[1:]
    options, command, rest = check_call(args)
    log_call(args)
    restic = [real_restic()] + options
    if command == "backup":
        return backup(restic, rest)
    if command == "restore":
        return restore(restic, rest)
    if command == "snapshots" and "--" in rest:
        snapshot_argument(rest)
    if command == "forget" and has_control("hold-forget"):
        hold("held-forget")
    if command not in ("version", "init", "cat", "unlock", "forget", "check", "snapshots"):
        refuse("the program makes no %s call" % command)
    return run(restic + [command] + rest, passthrough)


if __name__ == "__main__":
    sys.exit(main())
