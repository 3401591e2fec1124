#!/usr/bin/env bash
# The boot manager front end boots "BootNext" as the operating system's tools leave it: Boot0002
# written into the variable directory with libefiboot (efi_loadopt_create, efi_set_variable with
# EFIVARFS_PATH), BootNext set by `efibootmgr -n 0002`. The front end hands off that option's
# loader at the platform's last steps with BootCurrent 0002, and efibootmgr then sees no BootNext.
# Without the front end the boot options are walked at the last step instead. "OsIndications"
# bit 0 makes the front end enter its firmware UI and clear the bit.
set -u
bootsim="$1"; src="$2"; work="$3"
command -v efibootmgr >/dev/null || { echo "skipped: efibootmgr is not installed"; exit 77; }
rm -rf "$work"; mkdir -p "$work"
PYTHONPATH="$(dirname "$0")" python3 - "$bootsim" "$src/machines/default.json" "$work" <<'PY'
import ctypes, json, os, shutil, struct, subprocess, sys
from scenario import Scenario
bootsim, base, work = sys.argv[1:4]
scenario = Scenario(bootsim, base, work)
check = scenario.check
GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
LOADER = "\\EFI\\ubuntu\\grubx64.efi"

efivar = ctypes.CDLL("libefivar.so.1", mode=ctypes.RTLD_GLOBAL)
efiboot = ctypes.CDLL("libefiboot.so.1")
for lib, fn in ((efivar, "efidp_make_hd"), (efivar, "efidp_make_file"), (efivar, "efidp_make_generic"),
                (efiboot, "efi_loadopt_create")):
    getattr(lib, fn).restype = ctypes.c_ssize_t

def disk_guid_bytes(text):
    # A GPT GUID as the partition entry holds it (mixed endian).
    g = bytes.fromhex(text.replace("-", ""))
    return g[3::-1] + g[5:3:-1] + g[7:5:-1] + g[8:]

def load_option(description, part, start, size, signature, path):
    buf = ctypes.create_string_buffer(4096)
    n = efivar.efidp_make_hd(buf, ctypes.c_ssize_t(4096), ctypes.c_uint32(part), ctypes.c_uint64(start),
                             ctypes.c_uint64(size), ctypes.c_char_p(signature), ctypes.c_uint8(2), ctypes.c_uint8(2))
    n += efivar.efidp_make_file(ctypes.byref(buf, n), ctypes.c_ssize_t(4096 - n), ctypes.c_char_p(path.encode()))
    n += efivar.efidp_make_generic(ctypes.byref(buf, n), ctypes.c_ssize_t(4096 - n), ctypes.c_uint8(0x7F),
                                   ctypes.c_uint8(0xFF), ctypes.c_ssize_t(4))
    out = ctypes.create_string_buffer(8192)
    m = efiboot.efi_loadopt_create(out, ctypes.c_ssize_t(8192), ctypes.c_uint32(1), buf, ctypes.c_ssize_t(n),
                                   ctypes.c_char_p(description.encode()), None, ctypes.c_size_t(0))
    assert m > 0, "efi_loadopt_create failed"
    return out.raw[:m]

# libefivar picks its variable backend when it is loaded, from EFIVARFS_PATH: each write runs in
# a process of its own started with the directory in its environment.
SET_VARIABLE = r"""
import ctypes, sys
class Guid(ctypes.Structure):
    _fields_ = [("a", ctypes.c_uint32), ("b", ctypes.c_uint16), ("c", ctypes.c_uint16), ("d", ctypes.c_uint8 * 8)]
g = bytes.fromhex(sys.argv[1].replace("-", ""))
guid = Guid(int.from_bytes(g[0:4], "big"), int.from_bytes(g[4:6], "big"), int.from_bytes(g[6:8], "big"),
            (ctypes.c_uint8 * 8)(*g[8:]))
efivar = ctypes.CDLL("libefivar.so.1")
efivar.efi_set_variable.argtypes = [Guid, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                    ctypes.c_uint32]
data = bytes.fromhex(sys.argv[3])
sys.exit(0 if efivar.efi_set_variable(guid, sys.argv[2].encode(), data, len(data), int(sys.argv[4]), 0o644) == 0 else 1)
"""

def set_variable(directory, name, data, attributes=7):
    env = dict(os.environ, EFIVARFS_PATH=directory + "/")
    p = subprocess.run([sys.executable, "-c", SET_VARIABLE, GLOBAL, name, data.hex(), str(attributes)], env=env)
    assert p.returncode == 0, "efi_set_variable %s failed" % name

def machine(name, front_end):
    def edit(d):
        if front_end is not None:
            d["platform"]["front_end"] = front_end
    path = scenario.machine(name, edit)
    return path, json.load(open(path))

def efibootmgr(directory, *args):
    env = dict(os.environ, EFIVARFS_PATH=directory + "/")
    p = subprocess.run(["efibootmgr", *args], capture_output=True, text=True, env=env)
    return p.returncode, p.stdout + p.stderr

def run(path, nvram):
    rc, doc, err = scenario.run(path, "--no-reboot", "--nvram", nvram)
    if rc != 0:
        sys.stderr.write(err[-1500:])
    return rc, doc

def prepared(name, front_end):
    path, d = machine(name, front_end)
    nvram = os.path.join(work, name + "-nvram")
    os.makedirs(nvram)
    esp = d["disks"][0]["gpt"]["partitions"][0]
    option = load_option("Linux via libefiboot", 1, 0x800, 0x82000, disk_guid_bytes(esp["guid"]), LOADER)
    set_variable(nvram, "Boot0002", option)
    rc, out = efibootmgr(nvram, "-n", "0002")
    assert rc == 0 and "BootNext: 0002" in out, (rc, out)
    return path, nvram

def boot_next_through_the_front_end():
    path, nvram = prepared("front-end", {})
    rc, doc = run(path, nvram)
    outcome = doc["outcome"]
    assert rc == 0 and outcome["kind"] == "handoff" and outcome["step"] == 83, (rc, outcome)
    assert outcome["option"] == "Boot0002" and outcome["image"].endswith(LOADER), outcome
    current = [v["data"] for v in doc["variables"] if v["name"] == "BootCurrent"]
    assert current == ["0200"], current
    # BootCurrent is volatile: the directory keeps only that BootNext is gone.
    rc, out = efibootmgr(nvram)
    assert rc == 0 and "BootNext" not in out and "Boot0002* Linux via libefiboot" in out, out
check("BootNext through the front end", boot_next_through_the_front_end)

def without_the_front_end():
    path, nvram = prepared("no-front-end", None)
    rc, doc = run(path, nvram)
    assert doc["outcome"]["step"] == 84, doc["outcome"]
check("BootNext without a front end", without_the_front_end)

def firmware_ui():
    path, _ = machine("ui", {})
    nvram = os.path.join(work, "ui-nvram")
    os.makedirs(nvram)
    set_variable(nvram, "OsIndications", struct.pack("<Q", 1))
    rc, doc = run(path, nvram)
    calls = [c for c in doc["platform_calls"] if c["service"] == "front_end"]
    assert calls and "firmware UI" in json.dumps(calls), doc["platform_calls"]
    data = open(os.path.join(nvram, "OsIndications-" + GLOBAL), "rb").read()
    assert struct.unpack_from("<Q", data, 4)[0] & 1 == 0, data.hex()
check("OsIndications bit 0", firmware_ui)

scenario.finish("front end")
PY
