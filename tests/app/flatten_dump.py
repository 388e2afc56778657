"""Runs the fixture reader on an image and prints its JSON flattened to
"path=value" lines (path parts joined by "."), one scalar per line, so that a
test can look values up without a JSON parser. Exits like the reader."""
import json
import subprocess
import sys


def walk(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            walk(f"{prefix}.{key}" if prefix else str(key), item, out)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            walk(f"{prefix}.{index}", item, out)
    else:
        if value is None:
            text = "null"
        elif isinstance(value, bool):
            text = "true" if value else "false"
        else:
            text = str(value)
        out.append(prefix + "=" + text.replace("\\", "\\\\").replace("\n", "\\n"))


def main():
    reader, image = sys.argv[1], sys.argv[2]
    done = subprocess.run([sys.executable, reader, image], capture_output=True,
                          env={"PYTHONIOENCODING": "utf-8", "PATH": "/usr/bin:/bin"})
    if done.returncode != 0:
        sys.stderr.buffer.write(done.stderr)
        sys.exit(done.returncode)
    lines = []
    walk("", json.loads(done.stdout.decode("utf-8")), lines)
    sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("utf-8"))


if __name__ == "__main__":
    main()
