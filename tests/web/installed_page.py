#!/usr/bin/env python3
"""The page as the gateway's package installs it: every file the page loads, from index.html
through each module's imports, is in the installed folder, nothing else is, and the modules
import one another one way (no cycle).

Usage: installed_page.py CMAKE BUILD_DIR
"""
import pathlib
import re
import subprocess
import sys
import tempfile

PAGE_REF = re.compile(r'(?:src|href)="/([^"/]+)"')
IMPORT = re.compile(r'^\s*(?:import|export)\b[^;]*?\bfrom\s+"\./([^"]+)"|^\s*import\s+"\./([^"]+)"', re.M)


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        prefix = pathlib.Path(tmp)
        done = subprocess.run([cmake, "--install", build, "--component", "onvif", "--prefix", str(prefix)],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            print(f"FAIL: cmake --install of the onvif component: {done.stderr}")
            return 1
        web = prefix / "share" / "pantilt-onvifd" / "web"
        if not (web / "index.html").is_file():
            print(f"FAIL: no index.html in {web}")
            return 1
        imports = {}  # module -> the modules it imports
        loaded = {"index.html"}
        todo = PAGE_REF.findall((web / "index.html").read_text(encoding="utf-8"))
        if "app.js" not in todo:
            failures.append("index.html loads no app.js")
        while todo:
            name = todo.pop()
            if name in loaded:
                continue
            loaded.add(name)
            path = web / name
            if not path.is_file():
                failures.append(f"the page loads {name}, which is not installed")
                continue
            if name.endswith(".js"):
                found = [a or b for a, b in IMPORT.findall(path.read_text(encoding="utf-8"))]
                imports[name] = found
                todo.extend(found)
        installed = {p.name for p in web.iterdir()}
        for extra in sorted(installed - loaded):
            failures.append(f"{extra} is installed but the page never loads it")

        # one way: a depth-first walk meets no module that is still being walked
        state = {}

        def walk(m, trail):
            state[m] = "walking"
            for n in imports.get(m, []):
                if state.get(n) == "walking":
                    failures.append("modules import in a circle: " + " -> ".join(trail + [m, n]))
                elif n not in state:
                    walk(n, trail + [m])
            state[m] = "done"

        for m in sorted(imports):
            if m not in state:
                walk(m, [])
    for f in failures:
        print(f"FAIL: {f}")
    if not failures:
        print(f"ok: {len(loaded)} files, {len(imports)} modules, imports one way")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
