#!/usr/bin/env python3
"""Writes a firmware project for the build loop of the benchmark.

    gen_firmware.py DIR [--files N] [--numbered | --stable]

DIR/src/f0000.c ... holds N small C files, each a function with four trace
points, one of them inactive at the levels the project enables, and every
active one passed on each call; DIR/src/main.c calls them all once.
DIR/include/trace.h and DIR/src/host_trace.c are those of
examples/cmake-firmware. DIR/CMakeLists.txt builds the program
`firmware` and, with --numbered, has kolvi number the N files in every build
through kolvi_number_sources() (find_package(kolvi CONFIG)); without it the
same project builds without kolvi. With --stable, kolvi numbers them with
-stable, and the trace point file, the history, is DIR/trace.tp beside the
sources, as a project commits it. Every trace point has the number 0, so
the first build with kolvi rewrites every file.
"""
import argparse
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "cmake-firmware")
CATEGORIES = ["app", "drv", "net", "io"]


def source(i):
    cat = CATEGORIES[i % len(CATEGORIES)]
    return """/* f%(i)04d.c - part %(i)d of the generated firmware */
#include "trace.h"

static unsigned state_%(i)04d;

void f%(i)04d(unsigned arg)
{
    TRACE0(0, %(cat)s, 1, "f%(i)04d: enter");
    state_%(i)04d += arg;
    TRACE1(0, %(cat)s, 2, "f%(i)04d: state %%u", state_%(i)04d);
    trace2(0, %(cat)s, 7, "f%(i)04d: arg %%u, state %%u", arg, state_%(i)04d);
    if (state_%(i)04d > 1000000u)
        state_%(i)04d = 0;
    TRACE11(0, %(cat)s, 3, "f%(i)04d: leave %%u", arg);
}
""" % {"i": i, "cat": cat}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--files", type=int, default=2000)
    p.add_argument("--numbered", action="store_true")
    p.add_argument("--stable", action="store_true")
    a = p.parse_args()
    os.makedirs(os.path.join(a.dir, "src"), exist_ok=True)
    os.makedirs(os.path.join(a.dir, "include"), exist_ok=True)
    shutil.copyfile(os.path.join(EXAMPLE, "include", "trace.h"), os.path.join(a.dir, "include", "trace.h"))
    shutil.copyfile(os.path.join(EXAMPLE, "src", "host_trace.c"), os.path.join(a.dir, "src", "host_trace.c"))
    names = ["src/f%04d.c" % i for i in range(a.files)]
    for i, name in enumerate(names):
        with open(os.path.join(a.dir, name), "w") as f:
            f.write(source(i))
    with open(os.path.join(a.dir, "src", "main.c"), "w") as f:
        f.write("/* main.c - calls every part of the generated firmware */\n")
        f.writelines("void f%04d(unsigned arg);\n" % i for i in range(a.files))
        f.write("\nint main(void)\n{\n")
        f.writelines("    f%04d(%du);\n" % (i, i) for i in range(a.files))
        f.write("    return 0;\n}\n")
    with open(os.path.join(a.dir, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(firmware LANGUAGES C)\n")
        f.write("set(NUMBERED\n%s)\n" % "".join("  %s\n" % n for n in names))
        f.write("add_executable(firmware src/main.c src/host_trace.c ${NUMBERED})\n")
        f.write("target_include_directories(firmware PRIVATE include)\n")
        if a.numbered or a.stable:
            f.write("find_package(kolvi 2.2 CONFIG REQUIRED)\n")
            f.write("kolvi_number_sources(firmware SOURCES ${NUMBERED}%s OPTIONS%s -lvl 0..3 -cat %s)\n"
                    % (" TRACE_FILE ${CMAKE_CURRENT_SOURCE_DIR}/trace.tp" if a.stable else "",
                       " -stable" if a.stable else "", ",".join(CATEGORIES)))


if __name__ == "__main__":
    main()
