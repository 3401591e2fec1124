"""What the bootsim scenario scripts share: variants of an example machine written beside the run,
`bootsim run --json` with its report decoded, and named checks that count their failures."""
import json
import os
import subprocess
import sys


class Scenario:
    def __init__(self, bootsim, base, work):
        self.bootsim, self.base, self.work = bootsim, base, work
        self.failed = 0

    def machine(self, name, edit=None):
        """The base description changed by edit(doc), written as WORK/NAME.json; returns its path."""
        doc = json.load(open(self.base))
        if edit is not None:
            edit(doc)
        path = os.path.join(self.work, name + ".json")
        json.dump(doc, open(path, "w"))
        return path

    def run(self, path, *args):
        """bootsim run --json PATH ARGS: (exit status, report, standard error)."""
        p = subprocess.run([self.bootsim, "run", "--json", path, *args], capture_output=True, text=True)
        try:
            doc = json.loads(p.stdout)
        except ValueError:
            raise AssertionError("no JSON report (status %d): %s" % (p.returncode, p.stderr[-2000:]))
        return p.returncode, doc, p.stderr

    def check(self, what, fn):
        try:
            fn()
        except AssertionError as e:
            self.failed += 1
            print("FAIL %s: %s" % (what, e))

    def finish(self, label):
        print("%s: %d failed" % (label, self.failed))
        sys.exit(1 if self.failed else 0)


def boots(doc):
    """The boots of a report: a run that followed resets reports {"boots": [...]}."""
    return doc.get("boots", [doc])
