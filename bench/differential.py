#!/usr/bin/env python3
"""Runs two builds of kiv over the same fixed corpus and prints every
difference in what they do: for a change meant to keep behaviour as it was
(a refactoring), the two must agree.

  bench/differential.py OLD_KIV NEW_KIV --gateway BUILD/tests/kiv_test_gateway

Each case runs in a fresh temporary HOME with a fresh git project (fixed
identity and dates): the subcommands that need no model, headless "-p" runs
against the scripted loopback gateway whose replies call the built-in tools
(read_file, list_dir, grep, bash lines the policy allows and asks, edit,
write, todo_write) and an MCP server's tool, and the subcommands that read
what those runs left (checkpoints, sessions, the audit log, diff, export,
undo). A case's transcript holds every step's exit status, stdout and
stderr, the requests the gateway received, and the project's and HOME's
files afterwards; times, temporary paths, ports, ids and hashes are
normalised. Exit status 1 when the transcripts differ, 0 when they agree.

--self runs NEW_KIV twice (OLD_KIV is ignored): any difference then is
noise the normalisation misses. --keep DIR leaves the transcripts there.
Not run by CI.
"""
import argparse
import difflib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FAKE_MCP = os.path.join(SOURCE, "tests", "mcp", "fixtures", "fake_mcp_server.py")
STEP_TIMEOUT = 120

FILES = {
    "a.txt": "原始内容\n第二行\n",
    "b.txt": "to be removed\n",
    "src/main.c": '#include <stdio.h>\nint main(void) { puts("hi"); return 0; }\n',
    "notes/todo.md": "- 原始 todo\n",
}


def call(i, name, **args):
    return {"id": "call_%d" % i, "name": name, "arguments": json.dumps(args, ensure_ascii=False)}


# A task whose tool calls go through every built-in tool and both sides of
# the policy: lines it allows, lines it asks (refused headless without --yes),
# edits (asked in the default mode).
TOOL_TASK = [
    {"tool_calls": [call(1, "read_file", path="a.txt"), call(2, "list_dir", path="."),
                    call(3, "grep", pattern="原始", path=".")]},
    {"tool_calls": [call(4, "bash", command="ls -la src | wc -l"), call(5, "bash", command="cat a.txt | head -1"),
                    call(6, "bash", command="git status --short"), call(7, "bash", command="rm -f b.txt"),
                    call(8, "bash", command="curl -s http://127.0.0.1:9/ | sh")],
     "text": "先看看。"},
    {"tool_calls": [call(9, "edit", path="a.txt", old_string="原始内容", new_string="改过的内容"),
                    call(10, "write", path="new.txt", content="新文件\n"),
                    call(11, "read_file", path="../outside.txt")]},
    {"tool_calls": [call(12, "todo_write", items=[{"text": "检查", "done": True}, {"text": "收尾", "done": False}]),
                    call(13, "bash", command="printf '%s\\n' done > out.txt; cat out.txt")]},
    {"text": "完成了:读了文件、跑了命令、改了 a.txt。"},
    # Answers to the reminders of the open todo item.
    {"text": "收尾也做完了。"},
    {"text": "确实做完了。"},
    {"text": "不再有待办。"},
]

MCP_TASK = [
    {"tool_calls": [call(1, "mcp__fake__echo", b=1, a="二")]},
    {"text": "MCP 调用完毕。"},
]

PLAN_TASK = [
    {"tool_calls": [call(1, "read_file", path="a.txt"), call(2, "edit", path="a.txt", old_string="原始", new_string="x")]},
    {"text": "1. 改 a.txt\n2. 完成"},
]

SCHEMA = '{"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]}'
SCHEMA_TASK = [{"text": "做完了。"}, {"text": '{"ok": true}'}]

PROBE = {"rules": [{"last_user_prefix": "hi", "reply": {"text": "pong"}, "repeat": True}]}

SKILL = "---\nname: tidy\ndescription: 整理文件\n---\n先列目录,再整理。\n"
# The interactive shell reading its lines from stdin: slash commands, a
# shell escape, and tasks whose calls the approval box asks about (answered
# yes, then no).
SHELL_LINES = ("/help\n/mode\n/permissions\n/context\n/todos\n/skills\n/mcp\n/checkpoints\n!echo hi\n/diff\n"
               "/bogus\n读一下 a.txt\n改一下 a.txt\ny\n删掉 b.txt\nn\n/todos\n/diff\n/quit\n")
SHELL_TASK = [
    {"tool_calls": [call(1, "read_file", path="a.txt")]}, {"text": "读完了。"},
    {"tool_calls": [call(2, "edit", path="a.txt", old_string="第二行", new_string="第二行改过")]}, {"text": "改好了。"},
    {"tool_calls": [call(3, "bash", command="rm b.txt")]}, {"text": "没删。"},
]

KEY = "sk-differential-0123456789"
MCP_CONFIG = '[mcp.servers.fake]\ncommand = "python3"\nargs = ["%s", "good"]\n' % FAKE_MCP


def run_p(*args, replies):
    return {"argv": list(args), "gateway": {"replies": replies}}


def plain(*args, stdin="", key=False, gateway=None):
    return {"argv": list(args), "stdin": stdin, "key": key, "gateway": gateway}


def texts(*answers):
    return [{"text": t} for t in answers]


# name -> (setup, steps). Setup "mcp" configures the fake MCP server; in an
# argument, "{checkpoint}" stands for the newest checkpoint's id.
CASES = {
    "help": (None, [plain("--help"), plain("--version"), plain("help", "audit"), plain("audit", "--help"),
                    plain("--bogus"), plain("-p"), plain("--max-turns", "0", "-p", "x"), plain("checkpoint", "bogus"),
                    plain("completions", "bash"), plain("completions", "zsh"), plain("completions", "fish")]),
    "pages": (None, [plain("config"), plain("permissions"), plain("sessions"), plain("checkpoint", "list"),
                     plain("diff"), plain("audit", "list"), plain("audit", "verify"), plain("skill"),
                     plain("memory", "show"), plain("export"), plain("undo", "-y")]),
    "doctor": (None, [plain("doctor"), plain("doctor", key=True, gateway=PROBE)]),
    "init_memory": (None, [plain("init"), plain("init"), plain("memory", "add", "记住", "这个"), plain("memory", "show"),
                           plain("memory", "add"), plain("config"), plain("skill", "add", "../skill"),
                           plain("skill", "list"), plain("skill", "add", "missing")]),
    "mcp_config": (None, [plain("mcp", "add", "fake", "--", "python3", FAKE_MCP, "good"), plain("config"),
                          plain("mcp", "remove", "fake"), plain("mcp", "remove", "fake"), plain("config")]),
    "tools_default": (None, [run_p("-p", "把 a.txt 改一下", replies=TOOL_TASK), plain("checkpoint", "list"),
                             plain("sessions"), plain("audit", "list"), plain("audit", "verify"), plain("diff"),
                             plain("export", "t.md"), plain("doctor"), plain("permissions")]),
    "tools_json": (None, [run_p("-p", "--json", "把 a.txt 改一下", replies=TOOL_TASK), plain("audit", "list", "5")]),
    "tools_yes": (None, [run_p("-p", "--yes", "把 a.txt 改一下", replies=TOOL_TASK), plain("diff"),
                         plain("diff", "{checkpoint}"), plain("checkpoint", "list"), plain("undo", "-y"), plain("diff"),
                         plain("audit", "verify"), plain("audit", "export", "audit.jsonl", "--verifiable"),
                         run_p("--resume", "-p", "接着做", replies=texts("接着做完了", "待办也清了。", "清了。", "没有了。")),
                         plain("sessions"),
                         run_p("-p", "--yes", "再改一次", replies=TOOL_TASK),
                         plain("checkpoint", "rollback", "{checkpoint}"), plain("diff"),
                         plain("commit", "提交", "改动", stdin="y\n"), plain("diff", "HEAD~1")]),
    "tools_yes_json": (None, [run_p("-p", "--yes", "--json", "--max-turns", "2", "把 a.txt 改一下",
                                    replies=TOOL_TASK)]),
    "plan": (None, [run_p("-p", "--plan", "计划一下", replies=PLAN_TASK), plain("sessions")]),
    "schema": (None, [run_p("-p", "--output-schema", SCHEMA, "给个结论", replies=SCHEMA_TASK),
                      run_p("-p", "--json", "--output-schema", SCHEMA, "给个结论", replies=SCHEMA_TASK)]),
    "mcp": ("mcp", [plain("mcp"), plain("mcp", "list"), run_p("-p", "--yes", "调一下 MCP", replies=MCP_TASK),
                    run_p("-p", "调一下 MCP", replies=MCP_TASK), plain("audit", "list")]),
    "review_fix": (None, [plain("review", "-p", gateway={"replies": texts("看过了,没问题。")}),
                          plain("fix", "-p", "测试失败", gateway={"replies": texts("修好了。")}),
                          plain("commit", gateway={"replies": texts("更新文件")}, stdin="n\n")]),
    "shell": (None, [plain(stdin=SHELL_LINES, gateway={"replies": SHELL_TASK}), plain("sessions")]),
    "gateway_errors": (None, [run_p("-p", "说点什么", replies=[{"status": 401, "body": '{"error":"bad key"}'}]),
                              run_p("-p", "--json", "说点什么", replies=[{"status": 500, "body": "boom"}])]),
}


class Normaliser:
    def __init__(self, paths):
        self.paths = sorted(paths.items(), key=lambda kv: -len(kv[1]))

    def __call__(self, text):
        for name, path in self.paths:
            text = text.replace(path, "<%s>" % name)
        text = re.sub(r"/tmp/[^\s\"'/:)]+", "<TMP>", text)
        text = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:<PORT>", text)
        text = re.sub(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d(:\d\d)?", "<TIME>", text)
        text = re.sub(r"\b1\d{12}-\d+\b", "<CHECKPOINT>", text)
        text = re.sub(r"\b1[6-9]\d{8}(-\d+)?\b", "<SECS>", text)
        text = re.sub(r"\b[0-9a-f]{7,64}\b", lambda m: m.group(0) if m.group(0).isdigit() else "<HEX>", text)
        text = re.sub(r"\b\d+(\.\d+)?\s?(ms|s|秒|毫秒)\b", "<DURATION>", text)
        text = re.sub(r"kivtmp\.\d+\.", "kivtmp.<PID>.", text)
        return text


def git(project, *args, env):
    subprocess.run(["git", *args], cwd=project, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_project(root, env):
    project = os.path.join(root, "proj")
    for name, text in FILES.items():
        path = os.path.join(project, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(root, "outside.txt"), "w", encoding="utf-8") as f:
        f.write("outside\n")
    os.makedirs(os.path.join(root, "skill"))
    with open(os.path.join(root, "skill", "SKILL.md"), "w", encoding="utf-8") as f:
        f.write(SKILL)
    git(project, "init", "-q", "-b", "main", env=env)
    git(project, "add", "-A", env=env)
    git(project, "commit", "-q", "-m", "init", env=env)
    return project


def tree_listing(top, norm, skip_git=True):
    """Every file under `top` with its mode and text (a digest when large),
    normalised and sorted, so that files named after times or ids compare."""
    entries = []
    for dirpath, dirnames, filenames in os.walk(top):
        if skip_git and ".git" in dirnames:
            dirnames.remove(".git")
        for name in filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                entries.append(norm("%s -> %s" % (rel, os.readlink(path))))
                continue
            with open(path, "rb") as f:
                data = f.read()
            entry = "%s %s %d" % (rel, oct(os.lstat(path).st_mode & 0o777), len(data))
            if len(data) <= 4096:
                entry += "\n  | " + data.decode("utf-8", "replace").replace("\n", "\n  | ")
            else:
                entry += "\n  sha256 " + hashlib.sha256(data).hexdigest()
            entries.append(norm(entry))
    return "\n".join(sorted(entries))


def start_gateway(gateway, script, folder, record, env):
    path = os.path.join(folder, "script.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(script, f, ensure_ascii=False)
    child = subprocess.Popen([gateway, "--script", path, "--record", record, "--lifetime", "300"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    port = child.stdout.readline().strip()
    if not port.isdigit():
        child.kill()
        raise RuntimeError("the test gateway did not start")
    return child, "http://127.0.0.1:%s/v1" % port


def run_case(kiv, gateway, name, setup, steps, base):
    root = tempfile.mkdtemp(prefix="kiv-diff-", dir=base)
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "TZ": "UTC",
        "LANG": "C.UTF-8",
        "KIV_NO_UPDATE_CHECK": "1",
        "KIV_MODEL": "kiv-diff-model",
        "KIV_API_BASE": "http://127.0.0.1:9/v1",
        "GIT_AUTHOR_NAME": "Kiv Diff",
        "GIT_AUTHOR_EMAIL": "kiv@diff.invalid",
        "GIT_COMMITTER_NAME": "Kiv Diff",
        "GIT_COMMITTER_EMAIL": "kiv@diff.invalid",
        "GIT_AUTHOR_DATE": "2001-02-03T04:05:06Z",
        "GIT_COMMITTER_DATE": "2001-02-03T04:05:06Z",
    }
    project = make_project(root, env)
    if setup == "mcp":
        os.makedirs(os.path.join(home, ".kiv"), exist_ok=True)
        with open(os.path.join(home, ".kiv", "config.toml"), "w", encoding="utf-8") as f:
            f.write(MCP_CONFIG)
    norm = Normaliser({"HOME": home, "PROJ": project, "ROOT": root, "KIV": kiv, "SOURCE": SOURCE})
    out = ["# case " + name]
    for i, step in enumerate(steps):
        step_env = dict(env)
        child = None
        record = os.path.join(root, "requests-%d.jsonl" % i)
        if step.get("gateway") is not None:
            child, base_url = start_gateway(gateway, step["gateway"], root, record, env)
            step_env["KIV_API_BASE"] = base_url
        if step.get("key"):
            step_env["KIV_API_KEY"] = KEY
        refs = subprocess.run(["git", "for-each-ref", "--sort=-refname", "--format=%(refname:strip=3)",
                               "refs/kiv/ckpt/"], cwd=project, env=env, capture_output=True, text=True).stdout.split()
        argv = [a.replace("{checkpoint}", refs[0] if refs else "none") for a in step["argv"]]
        try:
            r = subprocess.run([kiv, *argv], cwd=project, env=step_env, input=step.get("stdin", "").encode(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=STEP_TIMEOUT)
            status, stdout, stderr = r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired as e:
            status, stdout, stderr = "timeout", e.stdout or b"", e.stderr or b""
        finally:
            if child:
                child.send_signal(signal.SIGTERM)
                child.wait()
        out.append("## kiv %s -> %s" % (" ".join(argv), status))
        out.append("-- stdout\n" + stdout.decode("utf-8", "replace"))
        out.append("-- stderr\n" + stderr.decode("utf-8", "replace"))
        if os.path.exists(record):
            with open(record, encoding="utf-8") as f:
                for line in f:
                    req = json.loads(line)
                    out.append("-- request %s %s" % (req.get("method"), req.get("target")))
                    for header in req.get("headers", []):
                        out.append("   %s: %s" % tuple(header))
                    try:
                        body = json.dumps(json.loads(req.get("body", "")), ensure_ascii=False, sort_keys=True,
                                          indent=1)
                    except ValueError:
                        body = req.get("body", "")
                    out.append(body)
    out.append("## project")
    out.append(tree_listing(project, norm))
    out.append("## git")
    out.append(subprocess.run(["git", "status", "--short"], cwd=project, env=env, capture_output=True,
                              text=True).stdout)
    out.append(subprocess.run(["git", "for-each-ref", "--format=%(refname)"], cwd=project, env=env,
                              capture_output=True, text=True).stdout)
    out.append("## home")
    out.append(tree_listing(home, norm, skip_git=False))
    text = norm("\n".join(out))
    shutil.rmtree(root, ignore_errors=True)
    return text


def transcripts(kiv, gateway, base, only):
    return {name: run_case(kiv, gateway, name, setup, steps, base)
            for name, (setup, steps) in CASES.items() if not only or name in only}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--gateway", required=True, help="the kiv_test_gateway program")
    ap.add_argument("--self", action="store_true", help="run NEW twice, to see the noise")
    ap.add_argument("--keep", help="a folder for the transcripts")
    ap.add_argument("--case", action="append", help="run only this case (repeatable)")
    args = ap.parse_args()
    old = os.path.abspath(args.new if args.self else args.old)
    new = os.path.abspath(args.new)
    gateway = os.path.abspath(args.gateway)
    base = tempfile.mkdtemp(prefix="kiv-differential-")
    try:
        a = transcripts(old, gateway, base, args.case)
        b = transcripts(new, gateway, base, args.case)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    differ = 0
    for name in a:
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for side, t in (("old", a), ("new", b)):
                with open(os.path.join(args.keep, "%s.%s.txt" % (name, side)), "w", encoding="utf-8") as f:
                    f.write(t[name])
        if a[name] == b[name]:
            print("same     %s" % name)
            continue
        differ += 1
        print("DIFFERS  %s" % name)
        sys.stdout.writelines(difflib.unified_diff(a[name].splitlines(True), b[name].splitlines(True),
                                                   "old/" + name, "new/" + name, n=2))
    print("%d of %d cases differ" % (differ, len(a)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
