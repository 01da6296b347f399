"""What LD_PRELOAD must hold to load the simulated head into a program: the library itself,
and ahead of it the address sanitizer's runtime when the library was built with it (the
runtime refuses to start unless it comes first)."""

import subprocess


def sim_preload(library):
    out = subprocess.run(["ldd", library], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if ("libasan" in line or "libclang_rt.asan" in line) and "=>" in line:
            return line.split("=>")[1].split()[0] + " " + library
    return library
