#!/usr/bin/env python3
"""Prints what a screen reader reads of one program through AT-SPI: each
object of its tree as "role<TAB>name", indented two spaces per level. The
role is pyatspi's name of its constant (ROLE_PUSH_BUTTON): the names that
AT-SPI itself gives roles change between its releases (2.56 calls a push
button "button"), the roles do not.

    accessibletree.py [--extents] [--descriptions] PID

With --extents each line ends in "<TAB>x y width height", where the object
is on the screen, in the screen's coordinates (for a click at it). With
--descriptions an object that has a description ends in "<TAB>description"
after that, its line breaks written as "\\n". Prints
nothing, and exits with status 1, while no application of that process is
on the accessibility bus."""

import sys

import pyatspi


def extents(node):
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        return ""
    return "\t%d %d %d %d" % (box.x, box.y, box.width, box.height)


def walk(node, depth, out, with_extents, with_descriptions):
    line = "%s%s\t%s" % ("  " * depth, pyatspi.Role(node.getRole()), node.name)
    if with_extents:
        line += extents(node)
    if with_descriptions and node.description:
        line += "\t" + node.description.replace("\n", "\\n")
    out.append(line)
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            walk(child, depth + 1, out, with_extents, with_descriptions)


def main():
    arguments = sys.argv[1:]
    with_extents = "--extents" in arguments
    with_descriptions = "--descriptions" in arguments
    pid = int([a for a in arguments if not a.startswith("--")][0])
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.get_process_id() == pid:
            lines = []
            walk(application, 0, lines, with_extents, with_descriptions)
            print("\n".join(lines))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
