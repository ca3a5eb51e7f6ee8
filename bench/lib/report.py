# SPDX-License-Identifier: GPL-3.0-or-later
"""The comparison's figures as rows, and the one table of ratios ours / theirs they make.

A row holds every sample of both sides; it shows the medians, the spread of each side (half the
range between the smallest and the largest sample, relative to the median) and the goal.
"""
import statistics
from dataclasses import dataclass, field


@dataclass
class Row:
    name: str
    unit: str  # "s", "MiB", "KiB", "req/s" or "MiB/s"
    goal_op: str  # "<=" or ">=", applied to ours / peer
    goal: float
    peer_name: str = ""
    ours: list = field(default_factory=list)
    peer: list = field(default_factory=list)
    instructions: int = None
    note: str = ""
    absolute: bool = False  # the goal bounds our median itself, in the row's unit

    def measured(self):
        return bool(self.ours) and (bool(self.peer) or self.absolute)

    def ratio(self):
        return statistics.median(self.ours) / statistics.median(self.peer)

    def met(self):
        if self.absolute:
            ours = statistics.median(self.ours)
            return ours <= self.goal if self.goal_op == "<=" else ours >= self.goal
        ratio = self.ratio()
        return ratio <= self.goal if self.goal_op == "<=" else ratio >= self.goal

    def goal_text(self):
        if self.absolute:
            return "%s %s" % (self.goal_op, value(self.goal, self.unit))
        return "%s %.2f" % (self.goal_op, self.goal)


def spread(samples):
    middle = statistics.median(samples)
    if len(samples) < 2 or middle == 0:
        return 0.0
    return (max(samples) - min(samples)) / 2 / middle


def value(number, unit):
    if unit == "s":
        return "%.1f ms" % (number * 1000) if number < 1 else "%.3f s" % number
    if unit == "req/s":
        return "{:,.0f} req/s".format(number)
    if unit == "MiB/s":
        return "{:,.0f} MiB/s".format(number)
    if unit == "MiB":
        return "%.1f MiB" % number
    if unit == "KiB":
        return "%.2f KiB" % number
    return "%g %s" % (number, unit)


def side(samples, unit):
    if not samples:
        return "-"
    return "%s ±%.0f%% (n=%d)" % (value(statistics.median(samples), unit), spread(samples) * 100,
                                  len(samples))


def table(rows):
    lines = [
        "| comparison | ours: median ±spread | best peer | peer: median ±spread | ours / peer | goal "
        "| | pellik instructions |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        if row.measured():
            ratio = "**%.2f**" % row.ratio() if row.peer else "-"
            status = "met" if row.met() else "MISSED"
        else:
            ratio = "-"
            status = "not measured"
        instructions = "{:,}".format(row.instructions) if row.instructions else "-"
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            row.name, side(row.ours, row.unit), row.peer_name or "-", side(row.peer, row.unit),
            ratio, row.goal_text(), status, instructions))
    notes = [(row.name, row.note) for row in rows if row.note]
    if notes:
        lines.append("")
        lines.extend("- %s: %s" % note for note in notes)
    return "\n".join(lines)
