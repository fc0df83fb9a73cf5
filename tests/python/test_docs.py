"""The documents for users (README.md, docs/, CONTRIBUTING.md, bench/README.md, examples/README.md) against the
system they describe:

- every Python example of README.md and docs/ runs: the README's own-script example in a fresh interpreter with
  only PYTHONPATH set, as the README says to run it; the others in a worker presenting the README's GPU kind 0;
- every shell command shown names a script that exists, with options that script takes; every repository path
  written as code exists; every link resolves, #anchors included;
- the README's operator table names the module's functions and nothing else; its format table matches the
  oracle's codes, names and block sizes, what a one-row forward_new accepts, and the routes the launch log shows
  for a call on each route; docs/formats.md's planes and records add up to the oracle's packed sizes, and its
  scale planes and record fields hold what the oracle packed there;
- the documents use none of the words of the project's planning.
"""
import ast
import glob
import os
import re
import shlex
import subprocess

import numpy as np
import pytest
import torch

import morvex
import xpu_host
from linear_cases import with_environment
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENTS = ["README.md", "CONTRIBUTING.md", "bench/README.md", "examples/README.md", "src/README.md"] + sorted(
    os.path.join("docs", name) for name in os.listdir(os.path.join(ROOT, "docs")) if name.endswith(".md"))
EXAMPLE_DOCUMENTS = ["README.md"] + [name for name in DOCUMENTS if name.startswith("docs/")]
OWN_SCRIPT = "my_script.py"


# ---------------------------------------------------------------- reading Markdown

def text_of(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as document:
        return document.read()


FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```[ \t]*$", re.M | re.S)


def fenced_blocks(text):
    """(info string, body) of every fenced code block."""
    return [(info.strip(), body) for info, body in FENCE.findall(text)]


def without_fences(text):
    return FENCE.sub("", text)


def indented_blocks(text):
    """The bodies of the blocks indented by four spaces that follow a blank line, outside fenced blocks."""
    blocks, current, previous_blank = [], None, True
    for line in without_fences(text).splitlines():
        if current is not None and (line.startswith("    ") or not line.strip()):
            current.append(line[4:])
            continue
        if current is not None:
            blocks.append("\n".join(current).strip("\n"))
            current = None
        if line.startswith("    ") and previous_blank:
            current = [line[4:]]
        previous_blank = not line.strip()
    if current is not None:
        blocks.append("\n".join(current).strip("\n"))
    return blocks


def code_spans(text):
    """The code spans of the text outside fenced blocks; a span may run over a line break."""
    return [span.replace("\n", " ") for span in re.findall(r"`([^`\n]+(?:\n[^`\n]+)*)`", without_fences(text))]


def section(text, heading):
    """The lines of the section under `## heading`, up to the next heading of that level or above."""
    match = re.search(rf"^## {re.escape(heading)}\s*$(.*?)(?=^#{{1,2}} |\Z)", text, re.M | re.S)
    assert match, f"no section '## {heading}'"
    return match.group(1)


def tables(text):
    """Every Markdown table of `text`: a list of rows, each a list of cell texts (the header first, the
    separator row left out)."""
    found, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("|"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if not all(re.fullmatch(r":?-+:?", cell) for cell in cells):
                current.append(cells)
        elif current:
            found.append(current)
            current = []
    return found


def table_with_header(text, first_cells):
    for table in tables(text):
        if table[0][:len(first_cells)] == first_cells:
            return table
    raise AssertionError(f"no table whose header starts with {first_cells}")


def unquoted(cell):
    return cell.strip("`")


def readme_device_names():
    """GPU kind -> the device name the README's table of GPU classes gives for it."""
    table = table_with_header(section(text_of("README.md"), "GPU classes"), ["kind", "class"])
    return {int(row[0]): unquoted(row[2]) for row in table[1:]}


# ---------------------------------------------------------------- words

# What a document for users does not speak of: the project's planning and its sources.
PLANNING_WORDS = re.compile(r"\b(sessions?|issues?|stops?|stopped|targets?|specifications?|specified|specs?)\b|"
                            r"\bPart \d+\.\d+|piece-\d", re.I)


@pytest.mark.parametrize("name", DOCUMENTS)
def test_documents_use_no_planning_words(name):
    found = [(number, line) for number, line in enumerate(text_of(name).splitlines(), 1)
             if PLANNING_WORDS.search(line)]
    assert not found, found


# ---------------------------------------------------------------- links and paths

def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(name):
    found, seen = set(), {}
    for heading in re.findall(r"^#{1,6} (.+?)\s*$", without_fences(text_of(name)), re.M):
        base = slug(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def links():
    """(document, target) of every link of every document, code left out."""
    found = []
    for name in DOCUMENTS:
        prose = re.sub(r"`[^`\n]*`", "", without_fences(text_of(name)))
        found += [(name, target) for target in re.findall(r"\]\(([^)\s]+)\)", prose)]
    return found


@pytest.mark.parametrize("name, target", links(), ids=[f"{name} -> {target}" for name, target in links()])
def test_link_resolves(name, target):
    if re.match(r"[a-z]+:", target):
        pytest.skip("an address outside the repository")
    path, _, anchor = target.partition("#")
    resolved = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
    assert os.path.exists(os.path.join(ROOT, resolved)), f"{name}: {target}: {resolved} does not exist"
    if anchor:
        assert resolved.endswith(".md"), f"{name}: {target}: an anchor into a file that is not Markdown"
        assert anchor in anchors(resolved), f"{name}: {target}: {resolved} has no heading #{anchor}"


TOP_LEVEL = {entry for entry in os.listdir(ROOT) if not entry.startswith(".git")} - {"build"}
GENERATED = ("build", "bench/report")


def repository_paths(name):
    """Code spans of a document that name a path in the repository (a top-level folder's name first)."""
    return sorted({span for span in code_spans(text_of(name))
                   if re.fullmatch(r"[\w.-]+/[\w./-]*", span) and span.split("/")[0] in TOP_LEVEL
                   and not span.startswith(GENERATED)})


@pytest.mark.parametrize("name", DOCUMENTS)
def test_paths_written_as_code_exist(name):
    missing = [path for path in repository_paths(name) if not os.path.exists(os.path.join(ROOT, path))]
    assert not missing, missing


# ---------------------------------------------------------------- shell commands

COMMAND_WORDS = ("bash", "sh", "/usr/bin/python3", "python3", "taskset", "env", "nice")
ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=.*")


def shell_lines(name):
    """Every command line a document shows: the lines of its shell blocks and indented blocks, and the code
    spans that start a command; continuation lines joined."""
    text = text_of(name)
    bodies = [body for info, body in fenced_blocks(text) if info in ("bash", "sh", "shell", "console")]
    bodies += indented_blocks(text)
    lines = []
    for body in bodies:
        lines += [line for line in body.replace("\\\n", " ").splitlines() if line.strip()]
    for span in code_spans(text):
        try:
            words = shlex.split(span)
        except ValueError:  # not a command: an unmatched quote
            continue
        while words and ASSIGNMENT.fullmatch(words[0]):
            words = words[1:]
        if words and words[0] in COMMAND_WORDS and re.search(r"\.(py|sh)\b", span):
            lines.append(span)
    return lines


def commands(line):
    """(script, options) of every script the line runs: the script path relative to the repository and the
    long options after it. Assignments and the wrappers env, nice and taskset are passed over."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split, lexer.commenters = True, "#"
    parts, found = [[]], []
    for token in lexer:
        if set(token) <= set(lexer.punctuation_chars):
            parts.append([])  # &&, ;, |, parentheses, redirections
        else:
            parts[-1].append(token.strip("[]"))
    for words in parts:
        while words and (ASSIGNMENT.fullmatch(words[0]) or words[0] in ("env", "nice", "taskset")):
            words = words[3:] if words[:2] == ["taskset", "-c"] else words[1:]
        if not words:
            continue
        if words[0] in ("bash", "sh", "/usr/bin/python3", "python3") and len(words) > 1 and words[1] != "-m":
            script, rest = words[1], words[2:]
        elif re.search(r"\.(py|sh)$", words[0]):
            script, rest = words[0], words[1:]
        else:
            continue
        found.append((script, sorted({word.split("=")[0] for word in rest if word.startswith("--")})))
    return found


def argparse_options(path):
    """The long options the argparse parser of a Python script takes (and --help)."""
    options = {"--help"}
    for node in ast.walk(ast.parse(text_of(path))):
        if isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "add_argument":
            options |= {argument.value for argument in node.args
                        if isinstance(argument, ast.Constant) and str(argument.value).startswith("--")}
    return options


def script_options(path):
    """The long options a script takes: a Python script's own, those of the Python script a shell script
    passes its arguments to, or none."""
    if path.endswith(".py"):
        return argparse_options(path)
    for line in text_of(path).splitlines():
        if '"$@"' in line and not line.lstrip().startswith("#"):
            passed = re.search(r"\$root/([\w/.-]+\.py)", line)
            if passed:
                return argparse_options(passed.group(1))
    return set()


SHOWN_COMMANDS = [(name, line, script, options) for name in DOCUMENTS for line in shell_lines(name)
                  for script, options in commands(line)]


def test_the_documents_show_commands():
    scripts = {script for _, _, script, _ in SHOWN_COMMANDS}
    assert {"scripts/demo.sh", "scripts/test.sh", "bench/run_all.py", "bench/linear_rows.py",
            "examples/decode.py"} <= scripts, scripts


@pytest.mark.parametrize("name, line, script, options", SHOWN_COMMANDS,
                         ids=[f"{name}: {line[:70]}" for name, line, _, _ in SHOWN_COMMANDS])
def test_shown_command_runs_a_script_with_its_options(name, line, script, options):
    if script == OWN_SCRIPT:
        return  # the README's example script, run below
    assert os.path.isfile(os.path.join(ROOT, script)), f"{name}: `{line}`: no script {script}"
    unknown = set(options) - script_options(script)
    assert not unknown, f"{name}: `{line}`: {script} takes no {sorted(unknown)}"


def test_the_demo_options_are_those_of_the_demo():
    described = {span.split()[0] for span in code_spans(text_of("examples/README.md")) if span.startswith("--")}
    assert described == argparse_options("examples/decode.py") - {"--help"}


def test_layout_has_a_line_for_every_top_level_folder():
    layout = section(text_of("README.md"), "Repository layout")
    listed = re.findall(r"^- `([\w.-]+)/`:", layout, re.M)
    untracked = (".git", ".pytest_cache", "__pycache__", "build")
    folders = [entry for entry in os.listdir(ROOT) if os.path.isdir(os.path.join(ROOT, entry))
               and not entry.startswith(untracked)]
    assert sorted(listed) == sorted(folders)
    assert "(src/README.md)" in layout


def test_readme_commands_and_ci():
    quick_start = section(text_of("README.md"), "Quick start")
    for command in ("bash scripts/demo.sh", "bash scripts/test.sh"):
        assert command in quick_start
    assert "bash scripts/test.sh" in text_of(".ci/run")


def test_listed_environment_variables_are_read_by_the_code():
    listed = set(re.findall(r"`([A-Z][A-Z0-9_]{3,})(?:=[^`]*)?`", section(text_of("README.md"),
                                                                         "Environment variables")))
    sources = []
    for folder in ("src", "platform"):
        for directory, _, files in os.walk(os.path.join(ROOT, folder)):
            sources += [os.path.join(directory, file) for file in files if file.endswith((".h", ".hpp", ".cpp"))]
    code = "".join(open(path, encoding="utf-8").read() for path in sources)
    assert len(listed) >= 15 and not [name for name in listed if f'"{name}"' not in code]


# ---------------------------------------------------------------- Python examples

def python_examples():
    """(document, number, code) of every Python block of README.md and docs/."""
    return [(name, number, body) for name in EXAMPLE_DOCUMENTS
            for number, (info, body) in enumerate(block for block in fenced_blocks(text_of(name))
                                                 if block[0].split()[:1] == ["python"])]


def run_example(code):
    """Runs an example's code in a namespace of its own (in the worker)."""
    exec(compile(code, "<example>", "exec"), {"__name__": "__example__"})
    xpu_host.synchronize()
    return "ran"


EXAMPLES = [(name, number, code) for name, number, code in python_examples()
            if not code.startswith(f"# {OWN_SCRIPT}")]


@pytest.fixture(scope="module")
def kind_0(gpu_kind_worker):
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": readme_device_names()[0]})
    assert worker.startup["imported"], worker.startup
    return worker


@pytest.fixture(scope="module")
def example_outcomes(kind_0):
    return kind_0.run({f"{name} {number}": Call(run_example, code) for name, number, code in EXAMPLES})


def test_the_documents_have_examples():
    assert {name for name, _, _ in EXAMPLES} >= {"docs/operators.md"} and len(EXAMPLES) >= 5


@pytest.mark.parametrize("name, number", [(name, number) for name, number, _ in EXAMPLES],
                         ids=[f"{name} {number}" for name, number, _ in EXAMPLES])
def test_python_example_runs(example_outcomes, name, number):
    assert example_outcomes[f"{name} {number}"] == {"result": "ran"}


def test_own_script_example_runs_as_the_readme_says(tmp_path):
    scripts = [code for name, _, code in python_examples()
               if name == "README.md" and code.startswith(f"# {OWN_SCRIPT}")]
    assert len(scripts) == 1
    # The command the README gives: PYTHONPATH set to the build's python folder, the system interpreter.
    command = [line for line in shell_lines("README.md") if line.split()[-1:] == [OWN_SCRIPT]]
    assert command == [f"PYTHONPATH=build/python /usr/bin/python3 {OWN_SCRIPT}"], command
    # The script packs with numpy, compares with F.linear over morvex.dequant and with the float weight.
    code = scripts[0]
    for needed in ("morvex.forward_new(", "morvex.dequant(", "F.linear(x, dense)", "F.linear(x, torch.from_numpy(w))"):
        assert needed in code, needed
    assert "oracle" not in code
    (tmp_path / OWN_SCRIPT).write_text(code)
    built = os.path.dirname(os.path.abspath(morvex.__file__))  # build/python of the build under test
    done = subprocess.run(["/usr/bin/python3", OWN_SCRIPT], cwd=tmp_path, env={"PYTHONPATH": built},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------- the operator table

def test_operator_table_names_the_modules_functions():
    table = table_with_header(section(text_of("README.md"), "Operators"), ["function"])
    named = [unquoted(row[0]) for row in table[1:]]
    functions = [name for name in vars(morvex) if not (name.startswith("__") and name.endswith("__"))]
    assert len(named) == len(set(named)) == 29
    assert sorted(named) == sorted(functions)
    assert all(callable(getattr(morvex, name)) for name in functions)


# ---------------------------------------------------------------- the format table

ROUTES = ["one row", "few rows", "batch", "matrix engine", "fused QKV", "fused MLP", "dequantiser"]
# The GPU kinds each route's claims are checked on: few-row kernels show on kind 3, where no batch path or
# matrix engine exists, and the fused MLP's format tables differ between kinds 0 and 1.
ROUTE_KINDS = {"one row": [0], "few rows": [0, 3], "batch": [0], "matrix engine": [0], "fused QKV": [0],
               "fused MLP": [0, 1], "dequantiser": [0]}
K, N = 256, 64


def format_rows():
    """{format name: {column: cell}} of the README's format table."""
    table = table_with_header(section(text_of("README.md"), "Formats"), ["code", "format"])
    return {row[1]: dict(zip(table[0], row)) for row in table[1:]}


def test_format_table_has_the_oracles_codes_names_and_sizes():
    rows = format_rows()
    assert sorted(rows) == sorted(fmt.QTYPE)
    assert list(rows)[0] == "q4_0" and [int(row["code"]) for row in rows.values()] == sorted(fmt.QTYPE.values())
    for name, row in rows.items():
        code = fmt.QTYPE[name]
        assert (int(row["code"]), int(row["elements"]), int(row["bytes"])) == \
            (code, fmt.BLOCK_ELEMS[code], fmt.BLOCK_BYTES[code]), name
        assert set(row) >= set(ROUTES)


def zeros(*shape, dtype=torch.float32):
    return torch.zeros(*shape, dtype=dtype, device="xpu")


def weight_of(name, n, k):
    return zeros(fmt.packed_size(name, n, k), dtype=torch.uint8)


def one_row_accepts(code, elements, block_bytes):
    """The output shape of one row of `elements` against 3 blocks' rows of `block_bytes`, and the first line of
    the refusal of one byte more."""
    shape = list(morvex.forward_new(zeros(1, elements), zeros(3 * block_bytes, dtype=torch.uint8), code, 0).shape)
    try:
        morvex.forward_new(zeros(1, elements), zeros(3 * block_bytes + 1, dtype=torch.uint8), code, 0)
        longer = "accepted"
    except RuntimeError as error:
        longer = str(error).splitlines()[0]
    return [shape, longer]


def launched(call, settings=None):
    """The functions of the recorded launches of call(), or None when it raised."""
    def recorded():
        xpu_host.synchronize()
        xpu_host.clear_launch_log()
        try:
            call()
        except RuntimeError:
            return None
        xpu_host.synchronize()
        return [entry["function"] for entry in xpu_host.launch_log() if entry["recorded"]]
    return with_environment(settings or {}, recorded)


def forward_launches(name, rows, n, dtype):
    code = fmt.QTYPE[name]
    return launched(lambda: morvex.forward_new(zeros(rows, K, dtype=dtype), weight_of(name, n, K), code, 0))


def fused_qkv_served(query_format, value_format):
    """Whether forward_qkv launches for query and key weights in `query_format` and a value weight in
    `value_format`."""
    caches = [zeros(1, 1, 5, N)[:, :, :4] for _ in range(2)]
    functions = launched(lambda: morvex.forward_qkv(
        input=zeros(1, K), weight_q=weight_of(query_format, N, K), weight_k=weight_of(query_format, N, K),
        weight_v=weight_of(value_format, N, K), position_ids=torch.tensor([1], device="xpu"),
        cache_k=caches[0], cache_v=caches[1], src_0_qtype=fmt.QTYPE[query_format],
        src_0_vtype=fmt.QTYPE[value_format], kv_seq_len=4, head_size=N))
    return bool(functions)


def route_served(route, name):
    """Whether a call made for `route` takes it for the format `name`, as its launches show (a refused call
    takes no route)."""
    code = fmt.QTYPE[name]
    prefix = f"qlinear_xpu_kernel_{name}"
    if route == "one row":
        functions = forward_launches(name, 1, N, torch.float16) or []
        return any(f == prefix or f.startswith(prefix + "_") and "batch" not in f for f in functions)
    if route == "few rows":  # N of no 16-column tile: neither the batch path nor the matrix engine applies
        functions = forward_launches(name, 4, 40, torch.float16) or []
        return any(f.startswith(prefix + "_") and f.endswith("batch") for f in functions)
    if route == "batch":
        return any(f.startswith("vector_forward_kernel_") for f in forward_launches(name, 4, N, torch.float16) or [])
    if route == "matrix engine":  # bfloat16 rows never take the batch path
        return "xmx_forward_kernel" in (forward_launches(name, 4, N, torch.bfloat16) or [])
    if route == "fused QKV":
        # iq2_xxs reads its value weight as q2_k; a format is a value weight when it serves as iq2_xxs's.
        return {"direct": fused_qkv_served(name, "q2_k" if name == "iq2_xxs" else name),
                "value weight": name != "iq2_xxs" and fused_qkv_served("iq2_xxs", name)}
    if route == "fused MLP":
        return bool(launched(lambda: morvex.mlp_forward_xpu(zeros(1, K), weight_of(name, N, K),
                                                            weight_of(name, N, K), 1, K, N, 0, code)))
    if route == "dequantiser":
        return sorted(operator for operator, call in [
            ("dequant", lambda: morvex.dequant(zeros(1, K), weight_of(name, N, K), code)),
            ("dequantize_rows", lambda: morvex.dequantize_rows(torch.zeros(1, 2, dtype=torch.int64, device="xpu"),
                                                               weight_of(name, N, K), code, K))]
            if launched(call))
    raise ValueError(route)


def expected_route(route, cell, kind):
    """What route_served gives on GPU kind `kind` for a table cell: "yes", "—", "kinds 1–5", "kinds 0, 5",
    "value weight", or the name of a dequantise operator."""
    if route == "dequantiser":
        return [] if cell == "—" else [unquoted(cell)]
    if route == "fused QKV":
        return {"direct": cell == "yes", "value weight": cell == "value weight"}
    if cell.startswith("kinds "):
        kinds = set()
        for part in cell[len("kinds "):].split(","):
            first, _, last = part.strip().replace("–", "-").partition("-")
            kinds |= set(range(int(first), int(last or first) + 1))
        return kind in kinds
    assert cell in ("yes", "—"), cell
    return cell == "yes"


@pytest.fixture(scope="module")
def kind_workers(gpu_kind_worker):
    names = readme_device_names()

    def worker(kind):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": names[kind]})
        assert started.startup["imported"], started.startup
        return started
    return worker


@pytest.mark.parametrize("name", sorted(fmt.QTYPE, key=fmt.QTYPE.get))
def test_format_rows_block_sizes_are_what_one_row_accepts(kind_0, name):
    row = format_rows()[name]
    elements, block_bytes = int(row["elements"]), int(row["bytes"])
    outcome = kind_0.run({"case": Call(one_row_accepts, int(row["code"]), elements, block_bytes)})["case"]
    assert outcome["result"][0] == [1, 3], outcome
    assert outcome["result"][1] != "accepted", outcome


@pytest.mark.parametrize("route", ROUTES)
def test_format_rows_claim_the_routes_the_launches_show(kind_workers, route):
    rows, wrong = format_rows(), {}
    for kind in ROUTE_KINDS[route]:
        outcomes = kind_workers(kind).run({name: Call(route_served, route, name) for name in rows})
        for name, row in rows.items():
            expected = expected_route(route, row[route], kind)
            if outcomes[name] != {"result": expected}:
                wrong[(name, kind)] = {"table": row[route], "launches show": outcomes[name]}
    assert not wrong, wrong


# ---------------------------------------------------------------- docs/formats.md

def plane_rows():
    """{format: [(plane, first byte coefficient of nb, bytes per block, holds)]} of the planes table."""
    table = table_with_header(section(text_of("docs/formats.md"), "Planes of every format"), ["code", "format"])
    planes = {}
    for code, name, plane, first, per_block, holds in table[1:]:
        assert fmt.QTYPE[name] == int(code), (name, code)
        coefficient = re.fullmatch(r"(\d+)(·nb)?", first)
        assert coefficient and (coefficient.group(1) == "0") == (coefficient.group(2) is None), first
        planes.setdefault(name, []).append((plane, int(coefficient.group(1)), int(per_block), holds))
    return planes


def record_fields():
    """{format: [(byte, bytes, field)]} of the record tables under the formats' headings."""
    text = text_of("docs/formats.md")
    fields = {}
    for heading, body in re.findall(r"^### (.+?)\n(.*?)(?=^#{2,3} |\Z)", text, re.M | re.S):
        names = [name for name in re.findall(r"(\w+) \(\d+\)", heading) if name in fmt.QTYPE]
        for table in tables(body):
            if table[0][:3] == ["byte", "bytes", "field"]:
                for name in names:
                    fields[name] = [(int(row[0]), int(row[1]), row[2]) for row in table[1:]]
    return fields


def test_formats_page_has_every_format():
    assert sorted(plane_rows()) == sorted(fmt.QTYPE)
    assert sorted(record_fields()) == ["iq1_s", "iq2_xxs", "q2_k", "q4_k", "q5_0", "q5_1", "q5_k", "q6_k"]


@pytest.mark.parametrize("name", sorted(fmt.QTYPE, key=fmt.QTYPE.get))
def test_planes_add_up_to_the_packed_size(name):
    code = fmt.QTYPE[name]
    planes = plane_rows()[name]
    assert sum(per_block for _, _, per_block, _ in planes) == fmt.BLOCK_BYTES[code]
    start = 0
    for plane, first, per_block, _ in planes:
        assert first == start, (plane, first, start)
        start += per_block
    n, k = 3, 2 * fmt.BLOCK_ELEMS[code]
    blocks = n * k // fmt.BLOCK_ELEMS[code]
    assert blocks * start == fmt.packed_size(name, n, k) == fmt.random_weight(name, n, k).numel()


# Where the oracle's unpack functions return a record's scale fields: name -> {field: position in the result}.
UNPACKED_FIELDS = {"q5_0": {"d": 1}, "q5_1": {"d": 1, "m": 2}, "q2_k": {"d": 3, "dmin": 4}, "q4_k": {"d": 3, "dmin": 4},
                   "q5_k": {"d": 3, "dmin": 4}, "q6_k": {"d": 2}, "iq2_xxs": {"d": 3}, "iq1_s": {"d": 3}}


@pytest.mark.parametrize("name", sorted(UNPACKED_FIELDS))
def test_record_fields_fill_the_record_where_the_oracle_packs_them(name):
    code = fmt.QTYPE[name]
    fields = record_fields()[name]
    start = 0
    for byte, size, field in fields:
        assert byte == start, (field, byte, start)
        start += size
    assert start == fmt.BLOCK_BYTES[code]
    n, k = 2, 2 * fmt.BLOCK_ELEMS[code]
    packed = fmt.random_weight(name, n, k, seed=3)
    records = packed.numpy().reshape(-1, fmt.BLOCK_BYTES[code])
    unpacked = getattr(fmt, "unpack_" + name)(packed, n, k)
    offsets = {field: byte for byte, _, field in fields}
    for field, position in UNPACKED_FIELDS[name].items():
        stored = records[:, offsets[field]:offsets[field] + 2].copy().view(np.float16).reshape(-1)
        assert np.array_equal(stored, unpacked[position].numpy().reshape(-1)), field


@pytest.mark.parametrize("name", ["q4_0", "q4_1", "q8_0", "nf4", "nf3", "fp8_e4m3", "fp4", "fp8_e5m2", "fp6"])
def test_scale_planes_hold_what_the_oracle_packs_there(name):
    n, k = 2, 128
    blocks = n * k // 64
    packed = fmt.random_weight(name, n, k, seed=5).numpy()
    plane, first, per_block, holds = [p for p in plane_rows()[name] if p[0] == "scales"][0]
    stored = packed[first * blocks:(first + per_block) * blocks].copy()
    values = stored.view(np.float16 if holds.startswith("fp16") else np.float32).reshape(blocks, -1)
    unpacked = getattr(fmt, "unpack_" + name)(torch.from_numpy(packed), n, k)
    assert np.array_equal(values[:, 0], unpacked[1].numpy().reshape(-1))
    if name == "q4_1":  # d, then the offset m
        assert np.array_equal(values[:, 1], unpacked[2].numpy().reshape(-1))


# ---------------------------------------------------------------- the source map

SOURCE = os.path.join(ROOT, "src")
# Where a map's file name is looked for: src/ first, then the tests, their oracle and the platform's headers.
MAP_FOLDERS = [SOURCE, ROOT, os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "tests", "python", "oracle"),
               os.path.join(ROOT, "platform", "sycl", "include")]


def map_paths():
    """Code spans of src/README.md that name files or folders: a path, or a name with a source or test suffix;
    `<format>` and `*` stand for any name."""
    return sorted({span for span in code_spans(text_of("src/README.md"))
                   if re.fullmatch(r"[\w./<>*-]+", span) and ("/" in span or re.search(r"\.(cpp|h|py|md)$", span))
                   and not span.startswith("includes/<folder>")})


@pytest.mark.parametrize("path", map_paths())
def test_source_map_paths_exist(path):
    pattern = re.sub(r"<\w+>", "*", path)
    assert any(glob.glob(os.path.join(folder, pattern)) for folder in MAP_FOLDERS), f"src/README.md: {path}"


def test_source_map_has_a_row_for_every_operator():
    table = table_with_header(text_of("src/README.md"), ["operator", "entry"])
    named = [unquoted(name.strip()) for row in table[1:] for name in row[0].split(",")]
    functions = [name for name in vars(morvex) if not (name.startswith("__") and name.endswith("__"))]
    assert sorted(named) == sorted(functions) and len(named) == 29


def test_headers_under_includes_include_nothing_above_it_but_utils():
    upward = []
    for folder, _, names in os.walk(os.path.join(SOURCE, "includes")):
        for name in names:
            with open(os.path.join(folder, name), encoding="utf-8") as header:
                for included in re.findall(r'^#include "([^"]+)"', header.read(), re.M):
                    if not (included.startswith("includes/") or included == "utils.h"):
                        upward.append(f"{os.path.relpath(os.path.join(folder, name), SOURCE)}: {included}")
    assert not upward, upward
