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
- the sentences a user acts on are quoted and what they state is checked against the system: where attention
  rows turn non-finite, fp6's high bits, the fused norms' declined addresses, the launches range rounding
  concerns, the fp8 cache code's zero, where the i-quant grids are, which function takes keywords, what a call
  under a dispatch mode does, the launch log's names of the whole-weight expansions, and what saving, pickling
  and a multiprocessing queue do with XPU tensors;
- the documents use none of the words of the project's planning.
"""
import ast
import contextlib
import copy
import functools
import glob
import importlib.util
import inspect
import io
import json
import math
import os
import pickle
import pydoc
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import torch
import torch.autograd.forward_ad as fwAD
import torch.multiprocessing
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.utils._mode_utils import no_dispatch

import device_module_calls
import memory_limits
import morvex
import whole_calls
import xpu_host
from element_types import ELEMENT_BYTES, FLOATING
from entry_checks.calls import OPERATORS, PARAMETERS, TEXT_NAMES, AnsweringSizes, PythonAnswered, WithoutData
from entry_checks.calls import cache as cache_view, call as call_operator, filled_arguments, held, made
from linear_cases import printed_by, with_environment
from oracle import batch as batch_order
from oracle import formats as fmt
from oracle import fused
from oracle import norms as oracle_norms
from pass_through import PassThrough, Wrapped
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


@pytest.mark.blas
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

DEVICE_MODULE_QUOTE = ("README.md", "`import morvex` also imports the device's own module, `xpu_host`, without "
                                     "binding the name; `import xpu_host` binds it: `xpu_host.device_count()`, "
                                     "`xpu_host.device_name(i)`, `xpu_host.synchronize()` (waits for the kernels), "
                                     "`xpu_host.memory_stats()` and `xpu_host.empty_cache()`.")
# After `import morvex` alone: whether the module is loaded, whether the name is bound; then whether `import
# xpu_host` binds the module loaded.
DEVICE_MODULE_NAMES = ("import sys, morvex\n"
                       "print('xpu_host' in sys.modules, 'xpu_host' in globals())\n"
                       "loaded = sys.modules['xpu_host']\n"
                       "import xpu_host\n"
                       "print(xpu_host is loaded)\n")


def test_the_device_module_is_as_the_readme_says():
    assert_documents_say([DEVICE_MODULE_QUOTE])
    imported = subprocess.run([sys.executable, "-c", DEVICE_MODULE_NAMES], capture_output=True, text=True, timeout=300)
    assert imported.stdout == "True False\nTrue\n" and xpu_host.device_count() == 1, imported.stderr
    assert xpu_host.device_name(0) == os.environ.get("XPU_HOST_DEVICE_NAME", "Host XPU (Data Center GPU Max class)")
    before = xpu_host.memory_stats()["allocated_bytes"]
    kept = torch.ones(1 << 20, dtype=torch.uint8, device="xpu")
    assert xpu_host.synchronize() is None and xpu_host.memory_stats()["allocated_bytes"] >= before + (1 << 20)
    del kept
    xpu_host.empty_cache()
    assert xpu_host.memory_stats()["cached_bytes"] == 0


def test_operator_table_names_the_modules_functions():
    table = table_with_header(section(text_of("README.md"), "Operators"), ["function"])
    named = [unquoted(row[0]) for row in table[1:]]
    functions = [name for name in vars(morvex) if not (name.startswith("__") and name.endswith("__"))]
    assert len(named) == len(set(named)) == 29
    assert sorted(named) == sorted(functions)
    assert all(callable(getattr(morvex, name)) for name in functions)


# ---------------------------------------------------------------- the signatures

SIGNATURE = re.compile(r"`(\w+)\(([^`()]*)\)`")


def signatures():
    """operator -> the parameter lists docs/operators.md writes for it, and the paragraphs that hold them; `f(...)`
    has the parameters of the signature before it in its paragraph."""
    found = {}
    for paragraph in re.split(r"\n\s*\n", without_fences(text_of("docs/operators.md"))):
        names = None
        for name, parameters in SIGNATURE.findall(paragraph.replace("\n", " ")):
            if name not in PARAMETERS:
                continue
            if parameters.strip() != "...":
                names = [parameter.split("=")[0].strip() for parameter in parameters.split(",")]
            found.setdefault(name, []).append((names, paragraph))
    return found


def test_signatures_name_the_parameters_as_the_refusals_do():
    # The refusals' added lines name arguments by the module's parameter names; the documents' signatures give
    # the same names, and where a fixed text names one otherwise, the paragraph of the signature says it.
    found = signatures()
    assert sorted(found) == sorted(PARAMETERS)
    # The bindings carry the same names.
    assert {name: list(inspect.signature(getattr(morvex, name)).parameters) for name in PARAMETERS} == PARAMETERS
    for operator, written in found.items():
        for names, paragraph in written:
            assert names == PARAMETERS[operator], (operator, names)
            for text_name in TEXT_NAMES.get(operator, {}):
                assert f"`{text_name}`" in paragraph, (operator, text_name)


def test_the_refusal_rule_quotes_what_the_operators_say():
    rule = section(text_of("docs/operators.md"), "Rules every operator follows").replace("\n  ", " ")
    first, line = "A must be contiguous", ("A must be contiguous, got a 3-D Float non-contiguous tensor of shape "
                                           "[1, 2, 3] and strides [6, 1, 2] on xpu:0")
    assert f'"{first}" is followed by "{line}"' in rule
    with pytest.raises(RuntimeError) as raised:
        morvex.bmm(torch.zeros(1, 3, 2, device="xpu").transpose(1, 2), torch.zeros(1, 3, 4, device="xpu"),
                   torch.zeros(1, 2, 4, device="xpu"))
    assert str(raised.value).splitlines() == [first, line]
    condition = "query.size(3) == key.size(3) && key.size(3) == value.size(3)"
    line = "key must have query's and value's head size (size(3), 64), got 128"
    assert f'"{condition}" is followed by "{line}"' in rule
    z = functools.partial(torch.zeros, device="xpu")
    with pytest.raises(RuntimeError) as raised:
        morvex.sdp(z(1, 2, 1, 64), z(1, 2, 4, 128), z(1, 2, 4, 64), None)
    assert str(raised.value).splitlines() == [condition, line]
    assert '"forward_new does not serve qtype 5" by the codes it serves' in rule
    with pytest.raises(RuntimeError) as raised:
        morvex.forward_new(z(1, 64), z(34, dtype=torch.uint8), 5, 0)
    first, served = str(raised.value).splitlines()
    codes = [int(code) for code in re.findall(r"(\d+) \(\w+\)", served)]
    assert first == "forward_new does not serve qtype 5" and served.startswith("qtype must be one of ")
    assert codes == sorted(fmt.QTYPE.values()) and served.endswith(", got 5")


# (the refusal's lines the rules quote, "a", then "b", the call that raises it, its exception type)
ARGUMENT_RULE_QUOTES = [
    (["a tensor whose elements have no data is not taken",
      "input must hold the data of its 128 elements, got a 2-D Float tensor of shape [2, 64] on xpu:0 without data"],
     lambda: morvex.rms_norm(xpu_zeros(64), WithoutData(xpu_zeros(2, 64)), 1e-6), RuntimeError),
    (["a tensor whose sizes, strides, device or layout Python answers is not taken",
      "input must be a tensor whose sizes, strides, device and layout are held in C++, got a Float tensor on xpu:0 "
      "whose sizes and strides Python answers"],
     lambda: morvex.rms_norm(xpu_zeros(64), PythonAnswered(xpu_zeros(2, 64), "wrapper sizes"), 1e-6), RuntimeError),
    (["fused_rms_norm(): argument 'normalized_shape' (position 2) must be a tuple or list of ints, got a list whose "
      "item 1 is a torch.Tensor of 2 elements"],
     lambda: morvex.fused_rms_norm(xpu_zeros(2, 64), [64, torch.tensor([1, 2])], None, None, 1e-5), TypeError),
    (["a tensor that a functorch transform wrapped is not taken",
      "input must be a tensor no transform wrapped, got a 2-D Float tensor of shape [2, 64] on xpu:0 wrapped by vmap"],
     lambda: vmapped(lambda t: morvex.rms_norm(xpu_zeros(64), t, 1e-6))(xpu_zeros(3, 2, 64)), RuntimeError),
]


def vmapped(function):
    import functorch
    return functorch.vmap(function)


@pytest.mark.parametrize("lines, call, error", ARGUMENT_RULE_QUOTES,
                         ids=["no data", "sizes Python answers", "normalized_shape item", "transform wrapped"])
def test_the_argument_rules_quote_what_the_binding_says(lines, call, error):
    rule = section(text_of("docs/operators.md"), "Rules every operator follows").replace("\n  ", " ")
    assert ", then ".join(f'"{line}"' for line in lines) in rule
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).splitlines()[:len(lines)] == lines


# ---- a call under a dispatch mode

DISPATCH_MODE_QUOTES = [
    ("docs/operators.md", "A call runs below Python dispatch, as PyTorch's own kernels do: the tensor operations it "
                          "runs inside (its outputs' allocation, views, copies, reductions, `item()`) reach no "
                          "`TorchDispatchMode` and no subclass's `__torch_dispatch__`, and a call under an active mode "
                          "(`FakeTensorMode` among them) runs as it would without it, `make_fx`'s excepted (below)."),
    ("docs/operators.md", "A tensor subclass that holds data is read by its data; one without data is refused as "
                          "above, of no elements too and whatever sizes its `__torch_dispatch__` answers. Python code "
                          "that converting an argument runs (an int argument's `__index__`) runs before the call, as "
                          "the caller's own."),
]


TRACING_QUOTE = ("docs/operators.md", "A call made while `torch.jit.trace` or `make_fx` traces (in its \"real\", "
                                      "\"fake\" and \"symbolic\" modes, with other modes around or inside it too) is "
                                      "refused with a `RuntimeError` before it reads or writes any tensor: the JIT tracer "
                                      "would record the tensor operations the call runs (its outputs' allocation) but "
                                      "not its kernels, and `make_fx`, whose mode the call runs below, none of it, so "
                                      "that the traced function would return memory no kernel wrote, or the example's "
                                      "results: \"forward_new cannot be traced: torch.jit.trace would record its tensor "
                                      "operations but not its kernels\", \"rms_norm cannot be traced: make_fx would "
                                      "record none of its work and take its results as constants\".")


@pytest.mark.parametrize("mode", ["real", "fake", "symbolic"])
def test_a_call_while_tracing_is_refused_as_the_rules_say(mode):
    from torch.fx.experimental.proxy_tensor import make_fx
    assert_documents_say([TRACING_QUOTE])
    weight, x = xpu_zeros(34, dtype=torch.uint8), xpu_zeros(1, 64)
    with pytest.raises(RuntimeError) as refused:
        torch.jit.trace(lambda a: morvex.forward_new(a, weight, 2, 0) * 2, (x,))
    assert str(refused.value) == ("forward_new cannot be traced: torch.jit.trace would record its tensor operations "
                                  "but not its kernels")
    with pytest.raises(RuntimeError) as refused:
        make_fx(lambda a: morvex.rms_norm(xpu_zeros(64), a, 1e-6), tracing_mode=mode)(xpu_zeros(2, 64))
    assert str(refused.value) == ("rms_norm cannot be traced: make_fx would record none of its work and take its "
                                  "results as constants")


TRACES_THAT_HOLD_THE_CALL_QUOTE = (
    "docs/operators.md", "Where the trace records none of the call's operations, the call runs: in the forward of an "
                         "`autograd.Function`, which `torch.jit.trace` records as one node (`prim::PythonOp`) that "
                         "calls the Function again when the trace runs, so that the trace gives the call's results for "
                         "new inputs, and which `torch.onnx.export` writes as the node the Function's `symbolic` makes "
                         "(a Function without one is refused there: the export would write the operations its forward "
                         "recorded); and inside `make_fx`'s `disable_proxy_modes_tracing()` or `no_dispatch()`, where "
                         "its result is a constant of the graph, as a PyTorch operator's is.")


def test_a_call_in_a_traced_autograd_function_runs_as_the_rules_say():
    from torch.fx.experimental.proxy_tensor import disable_proxy_modes_tracing, make_fx
    assert_documents_say([TRACES_THAT_HOLD_THE_CALL_QUOTE])
    weight = torch.randn(64).to("xpu")

    class RmsNorm(torch.autograd.Function):
        @staticmethod
        def forward(ctx, x):
            return morvex.rms_norm(weight, x, 1e-6)

    class Exported(RmsNorm):
        @staticmethod
        def symbolic(graph, x):
            return graph.op("custom::RmsNorm", x)

    traced = torch.jit.trace(lambda x: RmsNorm.apply(x) * 2, (xpu_zeros(2, 64),))
    other = torch.randn(2, 64).to("xpu")
    assert torch.equal(traced(other).cpu(), (morvex.rms_norm(weight, other, 1e-6) * 2).cpu())
    assert "prim::PythonOp" in [node.kind() for node in traced.graph.nodes()]

    def applying(function):
        return type("Applying", (torch.nn.Module,), {"forward": lambda self, x: function.apply(x)})()

    written = io.BytesIO()
    torch.onnx.export(applying(Exported), (other,), written, custom_opsets={"custom": 1})
    assert b"RmsNorm" in written.getvalue()
    with pytest.raises(RuntimeError) as refused:
        torch.onnx.export(applying(RmsNorm), (other,), io.BytesIO())
    assert str(refused.value) == ("rms_norm cannot be traced: torch.jit.trace would record its tensor operations "
                                  "but not its kernels")

    def constant(x):
        with disable_proxy_modes_tracing():
            return morvex.rms_norm(weight, other, 1e-6)
    assert torch.equal(make_fx(constant)(xpu_zeros(1))(xpu_zeros(1)).cpu(), morvex.rms_norm(weight, other, 1e-6).cpu())


TRANSFORMS_QUOTE = (
    "docs/operators.md", "A call runs below functorch's transforms (`grad`, `vjp`, `jvp`, `vmap`, `functionalize`) "
                         "too, and below PyTorch's own functionalization: on tensors no transform wrapped (those the "
                         "transformed function closes over) it makes its outputs as plain tensors and returns and "
                         "writes what it does without the transform, bit for bit, its results constants to the "
                         "transform.")


def test_a_call_on_tensors_no_transform_wrapped_runs_as_the_rules_say():
    import functorch
    assert_documents_say([TRANSFORMS_QUOTE])
    weight, x = torch.randn(64).to("xpu"), torch.randn(2, 64).to("xpu")
    eager = morvex.rms_norm(weight, x, 1e-6).cpu()
    got = []

    def function(t):
        got.append(morvex.rms_norm(weight, x, 1e-6))
        return (t * 2).sum()
    t = xpu_zeros(3)
    functorch.grad(function)(t)
    functorch.vjp(function, t)
    functorch.jvp(function, (t,), (t,))
    functorch.vmap(function)(xpu_zeros(2, 3))
    functorch.functionalize(function)(t)
    assert len(got) == 5 and all(torch.equal(result.cpu(), eager) for result in got)


class RecordedSubclass(torch.Tensor):
    """A subclass over the data of the tensor it is made from, whose __torch_dispatch__ records what it sees."""
    seen = []

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(str(func))
        with no_dispatch():
            return func(*args, **(kwargs or {}))


def test_a_call_runs_below_python_dispatch():
    assert_documents_say(DISPATCH_MODE_QUOTES)
    query, key, value, mask = (torch.randn(*shape).to("xpu") for shape in
                               [(1, 2, 4, 64), (1, 2, 4, 64), (1, 2, 4, 64), (1, 2, 4, 4)])
    expected = morvex.sdp(query, key, value, mask).cpu()
    with FakeTensorMode():
        faked = morvex.sdp(query, key, value, mask)
    recording = PassThrough()
    with recording:
        recorded = morvex.sdp(query, key, value, mask)
    RecordedSubclass.seen = []
    subclassed = morvex.sdp(torch.Tensor._make_subclass(RecordedSubclass, query), key, value, mask)
    assert recording.seen == [] and RecordedSubclass.seen == []
    assert type(faked) is torch.Tensor and type(recorded) is torch.Tensor
    for got in (faked, recorded, subclassed):
        assert torch.equal(got.cpu(), expected)
    refused = "^a tensor whose elements have no data is not taken\nmask must hold the data of its "
    no_elements = WithoutData(xpu_zeros(1, 2, 4, 0))
    with recording, pytest.raises(RuntimeError, match=refused):
        morvex.sdp(query, key, value, no_elements)
    assert recording.seen == []
    with pytest.raises(RuntimeError, match=refused):
        morvex.sdp(query, key, value, AnsweringSizes(mask))
    # A one-element tensor given for an int is read by its __index__, which the mode sees as the caller's item().
    x, weight = torch.randn(1, 64).to("xpu"), fmt.random_weight("q4_0", 32, 64, seed=1).to("xpu")
    qtype = torch.tensor(2)
    with recording:
        indexed = morvex.forward_new(x, weight, qtype, 0)
    assert recording.seen == ["aten._local_scalar_dense.default"]
    assert torch.equal(indexed.cpu(), morvex.forward_new(x, weight, 2, 0).cpu()) and indexed.abs().sum() > 0


TORCH_FUNCTION_QUOTE = ("docs/operators.md", "No `__torch_function__` is consulted either: neither a subclass's "
                                              "override nor an active `TorchFunctionMode` sees a call of morvex's "
                                              "functions or of the operations they run inside, and the call gives what "
                                              "it gives on plain tensors.")


class FunctionOverride(torch.Tensor):
    """A subclass over the data of the tensor it is made from, whose __torch_function__ records what it is asked."""
    seen = []

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(func)
        return super().__torch_function__(func, types, args, kwargs or {})


class RecordedFunctionMode(torch.overrides.TorchFunctionMode):
    """Passes every call on, recording it in `seen`."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.seen.append(func)
        return func(*args, **(kwargs or {}))


# Each operator's valid call on arguments of the subclass under the mode: nothing asked of either while it runs,
# and what it returns and writes the same as on plain tensors.
@pytest.mark.parametrize("operator", sorted(OPERATORS))
def test_a_call_consults_no_torch_function(operator):
    assert_documents_say([TORCH_FUNCTION_QUOTE])
    plain = made(operator, filled_arguments(operator))
    arguments = {name: value.as_subclass(FunctionOverride) if isinstance(value, torch.Tensor) else value
                 for name, value in filled_arguments(operator).items()}
    mode, FunctionOverride.seen = RecordedFunctionMode(), []
    with mode:
        result = call_operator(operator, arguments)
        seen = FunctionOverride.seen + mode.seen
    assert seen == []
    assert {"result": held(result), "error": None,
            "arguments": {name: held(value) for name, value in arguments.items() if isinstance(value, torch.Tensor)}
            } == plain


# ---- memory running out

def dequant_under_limit():
    """The rules' example: dequant of a q4_0 weight of 2048 rows of 4096 weights, whose float32 output is beyond a
    limit of 16 MiB above what the process holds."""
    input, weight = xpu_zeros(1, 4096), xpu_zeros(2048 * 4096 // 64 * 34, dtype=torch.uint8)
    morvex.dequant(input, weight[:34 * 64], 2)
    xpu_host.empty_cache()
    return memory_limits.under_limit(16, lambda: morvex.dequant(input, weight, 2))


def test_the_memory_rule_quotes_what_a_call_raises(gpu_kind_worker):
    rule = section(text_of("docs/operators.md"), "Rules every operator follows").replace("\n  ", " ")
    lines = ["XPU out of memory: cannot allocate 33554432 bytes on xpu:0",
             "dequant's output, weight's 2048 rows by input.size(1) (4096) Float values (33554432 bytes), is more "
             "than xpu:0 can hold"]
    assert ", then ".join(f'"{line}"' for line in lines) in rule
    answer = gpu_kind_worker(memory_limits.SETTINGS).run({"case": Call(dequant_under_limit)})["case"]
    assert answer.get("result") == ["MemoryError", lines], answer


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


WEIGHT_SIZE_QUOTE = ("README.md", "A packed weight of N × K is one contiguous one-dimensional `uint8` tensor holding "
                                   "N·K / elements blocks, each of `bytes` bytes (the columns of the table below)")


@pytest.mark.parametrize("name", sorted(fmt.QTYPE, key=fmt.QTYPE.get))
def test_format_rows_block_sizes_are_what_one_row_accepts(kind_0, name):
    assert_documents_say([WEIGHT_SIZE_QUOTE])
    row = format_rows()[name]
    elements, block_bytes = int(row["elements"]), int(row["bytes"])
    # The oracle packs a weight of 5 × 2·elements into 5·2 blocks of that many bytes.
    assert fmt.random_weight(name, 5, 2 * elements).numel() == 5 * 2 * elements // elements * block_bytes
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


# ---------------------------------------------------------------- claims a user acts on
#
# Each sentence below is quoted from its document (line breaks read as spaces) and the behaviour it states is
# checked against a computation from the definitions.

def prose(name):
    """The text of a document with every run of spaces and line breaks as one space."""
    return re.sub(r"\s+", " ", text_of(name))


def assert_documents_say(quotes):
    missing = [(name, sentence) for name, sentence in quotes if sentence not in prose(name)]
    assert not missing, missing


def xpu_bytes(*parts):
    """One contiguous uint8 XPU tensor of the numpy arrays' bytes in order."""
    return torch.from_numpy(np.concatenate([np.ascontiguousarray(part).view(np.uint8).reshape(-1)
                                            for part in parts])).to("xpu")


def dense_by_unit_rows(call, k):
    """The [N, K] weight a one-row call applies: call(x) for x each unit row of K float32 values, column c the
    result of unit row c (one product with 1.0 and zeros: exact)."""
    columns = []
    for c in range(k):
        x = torch.zeros(1, k)
        x[0, c] = 1.0
        columns.append(call(x.to("xpu")).cpu().double().numpy()[0])
    return np.stack(columns, axis=1)


# ---- attention: where a row turns non-finite

LN_FLOAT32_MAX = float(np.log(np.float64(np.finfo(np.float32).max)))  # e^x overflows float32 from here on
ATTENTION_LIMIT_QUOTES = [
    ("README.md", "a row turns non-finite where a key's scaled score plus its mask value reaches about 88.72 "
                  "(88.72 + 2·ln(length) in the causal forms), and below that where its float32 sums of weights or "
                  "of weighted values overflow, as many keys or large values make them"),
    ("docs/operators.md", "Key j of a row gets the weight w_j = e^(x_j) in float32, x_j being its scaled score "
                          "q·k_j/√head_dim plus its mask value; output element e is Σ_j w_j·v_je / Σ_j w_j, each sum "
                          "formed in float32. So a row turns non-finite where an x_j reaches about 88.72 (ln of "
                          "float32's largest value, 3.4·10³⁸): its weight is infinite and the row NaN. It turns "
                          "±infinite where a weighted sum Σ_j w_j·v_je passes 3.4·10³⁸ in magnitude (NaN where the sum "
                          "of weights passes it too), and its elements come out 0 where only the sum of weights passes "
                          "it. For n keys of one x and values of one magnitude |v|, the sum of weights passes it from "
                          "x ≈ 88.72 − ln(n) and the weighted sums from x ≈ 88.72 − ln(n·|v|): one key of value 0.5 "
                          "keeps its row finite up to 88.72, 16 keys of value 1.0 turn it NaN from 85.95, one key of "
                          "value 4.0 infinite from 87.34."),
    ("docs/operators.md", "The causal forms subtract ln(length²) from every scaled score, length being the query's and "
                          "the keys' size(2), which cancels in the division but moves every limit up by 2·ln(length): "
                          "row r, which weighs keys 0 to r, with one key of value 0.5 dominant turns non-finite from a "
                          "scaled score of about 88.72 + 2·ln(length), 94.27 at length 16 and 102.54 at length 1000. "
                          "The fp8 forms weigh the keys and values the cache code reads back, key and value 1.0 as "
                          "1.0625, so one key of value 1.0 in an fp8 cache turns its row infinite from 88.72 − "
                          "ln(1.0625) (88.66, and 94.21 at length 16 in `sdp_fp8_causal`)."),
]


def attention_limit(operator, length):
    """The scaled score from which e^(score − shift) overflows: the causal forms shift by ln(length²)."""
    return LN_FLOAT32_MAX + (2 * math.log(length) if "causal" in operator else 0.0)


def test_attention_limits_the_documents_give_are_the_computed_ones():
    assert_documents_say(ATTENTION_LIMIT_QUOTES)
    assert [round(attention_limit(operator, length), 2) for operator, length in
            [("sdp", 16), ("sdp_causal", 16), ("sdp_causal", 1000)]] == [88.72, 94.27, 102.54]
    # The examples: 16 keys of value 1.0, one of value 4.0, one of the fp8 cache's 1.0625 (alone and causal at 16).
    assert [round(LN_FLOAT32_MAX - math.log(n * v) + shift, 2) for n, v, shift in
            [(16, 1.0, 0.0), (1, 4.0, 0.0), (1, 1.0625, 0.0), (1, 1.0625, 2 * math.log(16))]] == \
        [85.95, 87.34, 88.66, 94.21]


def scaled_score_of_key_0(operator, target):
    """(query element a, the scaled score q·k/8 the kernel forms) for a query a·e0 against key 0 = e0 and a
    target scaled score: key 0 reads back as the cache code's 1.0625 in the fp8 forms, sdp_fp8 rounds the query
    and its product to fp16, the other forms multiply in float32."""
    key = 1.0625 if "fp8" in operator else 1.0
    if operator == "sdp_fp8":
        a = np.float16(8 * target / key)
        return float(a), float(np.float16(np.float64(a) * key)) / 8
    a = np.float32(8 * target / key)
    return float(a), float(np.float32(np.float64(a) * key)) / 8


def attention_row_outcome(operator, length, a):
    """Every query row a·e0 (one row for sdp and sdp_fp8, `length` rows for the causal forms) against `length`
    keys, key 0 = e0 and the others 0, values 0.5, heads of 64: whether all output rows are finite and whether
    all are non-finite."""
    rows = length if "causal" in operator else 1
    query = torch.zeros(1, 1, rows, 64)
    query[..., 0] = a
    key = torch.zeros(1, 1, length, 64)
    key[0, 0, 0, 0] = 1.0
    value = torch.full((1, 1, length, 64), 0.5)
    if "fp8" in operator:  # the caches of these keys and values, in the cache code
        key_codes = torch.empty(key.shape, dtype=torch.uint8, device="xpu")
        value_codes = torch.empty_like(key_codes)
        morvex.quantize_key_value(key.to("xpu"), value.to("xpu"), key_codes, value_codes)
        key, value = key_codes, value_codes
    arguments = [query.to("xpu"), key.to("xpu"), value.to("xpu")] + ([] if "causal" in operator else [None])
    out = getattr(morvex, operator)(*arguments).cpu()
    finite = torch.isfinite(out).flatten(0, -2).all(dim=-1)
    return bool(finite.all()), bool((~finite).all())


# (operator, length): sdp's limit does not move with the key count; the causal forms' does.
ATTENTION_LIMIT_CASES = [("sdp", 1), ("sdp", 1000), ("sdp_fp8", 16), ("sdp_causal", 1), ("sdp_causal", 16),
                         ("sdp_causal", 1000), ("sdp_fp8_causal", 16)]


@pytest.mark.parametrize("side", [-0.02, 0.02], ids=["below", "above"])
@pytest.mark.parametrize("operator, length", ATTENTION_LIMIT_CASES, ids=[f"{o} {n}" for o, n in ATTENTION_LIMIT_CASES])
def test_attention_rows_turn_non_finite_at_the_documented_limit(operator, length, side):
    limit = attention_limit(operator, length)
    a, score = scaled_score_of_key_0(operator, limit + side)
    assert abs(score - limit) > 0.005, (score, limit)  # the score formed lies on the side the case means
    all_finite, all_non_finite = attention_row_outcome(operator, length, a)
    assert (all_finite, all_non_finite) == ((False, True) if score >= limit else (True, False)), (score, limit)


# ---- attention: the sums of weights and of weighted values

def attention_last_row(operator, length, a, value, mask, keys):
    """The last output row for query rows a·e0 (one row for sdp and sdp_fp8, `length` for the causal forms, whose
    last row weighs every key) against `length` keys, heads of 64, every value `value` and, for sdp and sdp_fp8,
    the mask value `mask` on every key: key 0 = e0 and the others 0 ("one"), or every key e0 ("all"). ["finite",
    its largest element], ["zero"] or ["non-finite"]."""
    causal = "causal" in operator
    rows = length if causal else 1
    query = torch.zeros(1, 1, rows, 64)
    query[..., 0] = a
    key = torch.zeros(1, 1, length, 64)
    key[0, 0, :1 if keys == "one" else length, 0] = 1.0
    values = torch.full((1, 1, length, 64), value)
    key, values = key.to("xpu"), values.to("xpu")
    if "fp8" in operator:  # the caches of these keys and values, in the cache code
        key_codes = torch.empty(key.shape, dtype=torch.uint8, device="xpu")
        value_codes = torch.empty_like(key_codes)
        morvex.quantize_key_value(key, values, key_codes, value_codes)
        key, values = key_codes, value_codes
    arguments = [query.to("xpu"), key, values] + ([] if causal else [torch.full((1, 1, rows, length), mask).to("xpu")])
    row = getattr(morvex, operator)(*arguments).cpu()[0, 0, -1].double()
    if not torch.isfinite(row).all():
        return ["non-finite"] if not torch.isfinite(row).any() else ["mixed"]
    return ["zero"] if (row == 0).all() else ["finite", row.abs().max().item()]


def attention_sum_limits(operator, length, value, keys):
    """The page's limits of x (scaled score + mask − shift of the keys e0) for the last row: (x from which the sum
    of weights passes float32's range, x from which a weighted sum does, x from which one weight does). The fp8
    forms read a value that is a power of two back as 1.0625 times itself."""
    n = length if keys == "all" else 1
    v = value * (1.0625 if "fp8" in operator else 1.0)
    return LN_FLOAT32_MAX - math.log(n), LN_FLOAT32_MAX - math.log(n * v), LN_FLOAT32_MAX


def attention_sum_outcome(operator, length, value, keys, x):
    weights, weighted, weight = attention_sum_limits(operator, length, value, keys)
    if x >= weight or x >= weighted:
        return "non-finite"
    return "zero" if x >= weights else "finite"


# (operator, length, value, mask, keys): one key or many, values below and above 1, masks, the fp8 caches' values.
ATTENTION_SUM_CASES = [
    ("sdp", 1, 0.5, 0.0, "one"), ("sdp", 1, 4.0, 0.0, "one"), ("sdp", 16, 0.5, 0.0, "all"),
    ("sdp", 16, 1.0, 0.0, "all"), ("sdp", 16, 4.0, 0.0, "all"), ("sdp", 1000, 1.0, 0.0, "all"),
    ("sdp", 1, 0.5, -20.0, "one"), ("sdp", 16, 1.0, 10.0, "all"), ("sdp_fp8", 1, 1.0, 0.0, "one"),
    ("sdp_fp8", 16, 0.5, -10.0, "all"), ("sdp_causal", 16, 4.0, 0.0, "all"), ("sdp_causal", 64, 0.5, 0.0, "all"),
    ("sdp_fp8_causal", 16, 1.0, 0.0, "one"), ("sdp_fp8_causal", 16, 1.0, 0.0, "all"),
]


@pytest.mark.parametrize("operator, length, value, mask, keys", ATTENTION_SUM_CASES,
                         ids=[f"{o} {n} keys {k} value {v} mask {m}" for o, n, v, m, k in ATTENTION_SUM_CASES])
def test_attention_rows_follow_the_sums_the_page_gives(operator, length, value, mask, keys):
    assert_documents_say(ATTENTION_LIMIT_QUOTES)
    shift = 2 * math.log(length) if "causal" in operator else 0.0
    limits = sorted(set(attention_sum_limits(operator, length, value, keys)))
    seen = set()
    for limit in limits:
        for side in (-0.05, 0.05):
            a, score = scaled_score_of_key_0(operator, limit + side - mask + shift)
            x = score + mask - shift
            assert min(abs(x - other) for other in limits) > 0.005, (x, limits)  # off every limit
            expected = attention_sum_outcome(operator, length, value, keys, x)
            outcome = attention_last_row(operator, length, a, value, mask, keys)
            assert outcome[0] == expected, (x, limits, outcome)
            if expected == "finite":  # every value alike: the weights cancel
                read_back = value * (1.0625 if "fp8" in operator else 1.0)
                assert outcome[1] == pytest.approx(read_back, rel=1e-3), (x, outcome)
            seen.add(expected)
    # Each case crosses from finite rows to non-finite ones; values below 1 and several keys pass through zeros.
    assert {"finite", "non-finite"} <= seen
    assert ("zero" in seen) == (attention_sum_limits(operator, length, value, keys)[0] <
                                min(attention_sum_limits(operator, length, value, keys)[1:]))


# ---- fp6: which code bit is where in the high-bit byte

FP6_QUOTE = ("docs/formats.md", "its top two bits in high-bit byte 4i + (1, 3, 0, 2)[l]: the sign s at bit 7 − 2j "
                                "and the exponent's top bit x at bit 6 − 2j.")
FP6_BYTE_OF = (1, 3, 0, 2)


def fp6_value(code):
    """The page's value of a code at scale 1: the fp16 number with bits s·2¹⁵ + (c mod 32)·2⁸ + 0x80."""
    return float(np.array([(code >> 5) << 15 | (code & 31) << 8 | 0x80], dtype=np.uint16).view(np.float16)[0])


# (code bit set, its bit in the high-bit byte for j = (e div 4) mod 4, the code it makes)
FP6_HIGH_BITS = [("sign s", lambda j: 7 - 2 * j, 0x20), ("exponent's top bit x", lambda j: 6 - 2 * j, 0x10)]


@pytest.mark.parametrize("bit, position, code", FP6_HIGH_BITS, ids=[bit for bit, _, _ in FP6_HIGH_BITS])
def test_fp6_high_bits_hold_the_code_bits_the_page_names(bit, position, code):
    """A weight of 64 one-block rows, row e with every code 0 but element e's `bit`, set where the page puts
    it: row e holds that code at element e and code 0 elsewhere."""
    assert_documents_say([FP6_QUOTE])
    low, high = np.zeros((64, 32), dtype=np.uint8), np.zeros((64, 16), dtype=np.uint8)
    for e in range(64):
        i, j, l = e // 16, (e // 4) % 4, e % 4
        high[e, 4 * i + FP6_BYTE_OF[l]] = 1 << position(j)
    weight = xpu_bytes(low, high, np.ones(64, dtype=np.float16))
    dense = dense_by_unit_rows(lambda x: morvex.forward_new(x, weight, fmt.QTYPE["fp6"], 0), 64)
    expected = np.full((64, 64), fp6_value(0))
    np.fill_diagonal(expected, fp6_value(code))
    assert np.array_equal(dense, expected)


# ---- the fused norms' declined addresses

NORM_DECLINE_QUOTE = (
    "docs/operators.md",
    "rows longer than the work-group limit (the largest power of two not above `XPU_HOST_MAX_WORK_GROUP_SIZE`, 1024 "
    "by default) whose length or input address is not a multiple of the kernel's vector: v elements, v the smallest "
    "power of two whose v times the limit covers the row, at most 16 bytes (float16 rows of 1025 to 2048 elements "
    "move 2 at a time, of 2049 to 4096 4, longer ones 8). So a float16 view starting one element into its storage "
    "is declined for rows longer than 1024 elements and served for rows of 1024 or fewer, which are read element "
    "by element; an input that is not contiguous is read from a contiguous copy.")


def documented_norm_vector(element_bytes, n, limit):
    """v of the page's rule: the smallest power of two whose v times the limit covers n, at most 16 bytes."""
    v = 1
    while v * limit < n and 2 * v * element_bytes <= 16:
        v *= 2
    return v


def norm_served(dtype_name, n, offset, limit=1024):
    """fused_layer_norm and fused_rms_norm of two rows of n elements, a view `offset` elements into its storage
    (and the transposed copy of such a view, which is not contiguous): for each, "declined" or the largest
    difference from the float64 definition relative to 1."""
    dtype = FLOATING[dtype_name]
    generator = torch.Generator().manual_seed(n + offset)
    x = torch.randn(2, n, generator=generator).to(dtype)
    storage = torch.zeros(offset + 2 * n + 8, dtype=dtype, device="xpu")
    storage[offset:offset + 2 * n] = x.reshape(-1).to("xpu")
    view = storage[offset:offset + 2 * n].view(2, n)
    transposed = storage[offset:offset + 2 * n].view(n, 2).t()  # rows of the same storage, strided
    outcomes = {}
    for norm, operator, reference in [("layer", morvex.fused_layer_norm, oracle_norms.layer_norm),
                                      ("rms", morvex.fused_rms_norm, oracle_norms.rms_norm)]:
        for form, tensor in [("view", view), ("strided", transposed)]:
            out = operator(tensor, (n,), None, None, 1e-5)
            if out.shape == (0,) and out.device.type == "cpu":
                outcomes[f"{norm} {form}"] = "declined"
            else:
                expected = reference(tensor.cpu().double().numpy(), 1e-5)
                outcomes[f"{norm} {form}"] = float(np.abs(out.cpu().double().numpy() - expected).max())
    return outcomes


# (element type, row length, offset in elements into the storage, the work-group limit)
NORM_ADDRESS_CASES = [("float16", 1024, 1, 1024), ("float16", 1025, 0, 1024), ("float16", 1026, 1, 1024),
                      ("float16", 1026, 2, 1024), ("float16", 2050, 2, 1024), ("float16", 2052, 4, 1024),
                      ("float16", 4100, 4, 1024), ("float16", 4104, 8, 1024), ("bfloat16", 1026, 1, 1024),
                      ("float32", 1024, 1, 1024), ("float32", 1026, 1, 1024), ("float32", 2052, 2, 1024),
                      ("float32", 2052, 4, 1024), ("float64", 1024, 1, 1024), ("float64", 1026, 1, 1024),
                      ("float64", 1026, 2, 1024), ("float16", 256, 1, 256), ("float16", 258, 1, 256),
                      ("float16", 258, 2, 256)]
NORM_TOLERANCE = {"float64": 1e-12, "float32": 1e-5, "float16": 1e-2, "bfloat16": 5e-2}


def test_norm_address_cases_cover_both_outcomes():
    assert_documents_say([NORM_DECLINE_QUOTE])
    assert [documented_norm_vector(2, n, 1024) for n in (1024, 1025, 2048, 2049, 4096, 4097, 16384)] == \
        [1, 2, 2, 4, 4, 8, 8]
    declines = {n > limit and (n % v or offset % v) != 0
                for name, n, offset, limit in NORM_ADDRESS_CASES
                for v in [documented_norm_vector(ELEMENT_BYTES[name], n, limit)]}
    assert declines == {True, False}


@pytest.mark.parametrize("dtype_name, n, offset, limit", NORM_ADDRESS_CASES,
                         ids=[f"{d} {n} +{o} limit {m}" for d, n, o, m in NORM_ADDRESS_CASES])
def test_fused_norms_decline_the_addresses_the_page_names(gpu_kind_worker, dtype_name, n, offset, limit):
    # A device limit of 300 is used as 256, the largest power of two not above it.
    worker = gpu_kind_worker({"XPU_HOST_MAX_WORK_GROUP_SIZE": "1024" if limit == 1024 else "300"})
    assert worker.startup["imported"], worker.startup
    outcome = worker.run({"case": Call(norm_served, dtype_name, n, offset, limit)})["case"]
    v = documented_norm_vector(ELEMENT_BYTES[dtype_name], n, limit)
    view_declined = n > limit and (n % v != 0 or offset % v != 0)
    strided_declined = n > limit and n % v != 0  # the contiguous copy is aligned
    for name, result in outcome["result"].items():
        if (view_declined if name.endswith("view") else strided_declined):
            assert result == "declined", (name, outcome)
        else:
            assert result != "declined" and result <= NORM_TOLERANCE[dtype_name], (name, outcome)


# ---- which launches range rounding and its trace concern

RANGE_ROUNDING_QUOTES = [
    ("README.md", "`XPU_HOST_RANGE_ROUNDING_TRACE=1`: each rounded launch says so on standard output (of morvex's "
                  "operators only `bmm` launches a plain range, rounded when its batch is 1024 or more and not a "
                  "multiple of 16)."),
    ("docs/operators.md", "Both concern `bmm` alone: its launch over [batch, m, n] is morvex's one plain-range "
                          "launch, rounded when the batch is 1024 or more and not a multiple of 16 (1025 batches "
                          "launch 1056 and trace \"parallel_for range adjusted from 1025 to 1056\"); every other "
                          "operator launches work-groups of a set size, which are never rounded, and PyTorch's "
                          "operators on XPU tensors run through the CPU fallback without launching a kernel."),
]


def xpu_zeros(*shape, dtype=torch.float32):
    return torch.zeros(*shape, dtype=dtype, device="xpu")


def bmm_of(batches):
    return functools.partial(morvex.bmm, xpu_zeros(batches, 1, 2), xpu_zeros(batches, 2, 1), xpu_zeros(batches, 1, 1))


def torch_operators():
    x = torch.arange(1025.0, device="xpu")
    return lambda: [(x * 2 + 1).sum().item(), (x.reshape(1025, 1) @ torch.ones(1, 3, device="xpu")).cpu(),
                    torch.cat([x, x]).softmax(0).cpu()]


def q4_0_zeros(rows, k=64):
    return xpu_zeros(rows * k // 64 * 34, dtype=torch.uint8)


# Calls whose first extents are 1024 or more and not multiples of 16 (but for the bmm of 1040 and 1023 batches):
# name -> a function that makes the call's tensors, before the launch log is cleared, and returns the call.
TRACED_CALLS = {
    "bmm of 1025 batches": lambda: bmm_of(1025),
    "bmm of 1040 batches": lambda: bmm_of(1040),
    "bmm of 1023 batches": lambda: bmm_of(1023),
    "torch operators on 1025 elements": torch_operators,
    "fused_layer_norm of 1025 rows": lambda: functools.partial(
        morvex.fused_layer_norm, xpu_zeros(1025, 64), (64,), None, None, 1e-5),
    "sdp of 1025 query rows": lambda: functools.partial(
        morvex.sdp, xpu_zeros(1, 1, 1025, 64), xpu_zeros(1, 1, 3, 64), xpu_zeros(1, 1, 3, 64), None),
    "sdp_causal of length 1025": lambda: functools.partial(morvex.sdp_causal, *[xpu_zeros(1, 1, 1025, 64)] * 3),
    "forward_new of 1025 output rows": lambda: functools.partial(
        morvex.forward_new, xpu_zeros(1, 64), q4_0_zeros(1025), 2, 0),
    "forward_new of 1025 input rows": lambda: functools.partial(
        morvex.forward_new, xpu_zeros(1025, 64), q4_0_zeros(1025), 2, 0),
    "mlp_forward_xpu of 1025 outputs": lambda: functools.partial(
        morvex.mlp_forward_xpu, xpu_zeros(1, 64), q4_0_zeros(1025), q4_0_zeros(1025), 1, 64, 1025, 0, 2),
    "rotary_half_inplaced over 1025 positions": lambda: functools.partial(
        morvex.rotary_half_inplaced, xpu_zeros(32), xpu_zeros(1, 1025, dtype=torch.int64), xpu_zeros(1, 1, 1025, 64),
        xpu_zeros(1, 1, 1025, 64)),
    "quantize_key_value of 1025 positions": lambda: functools.partial(
        morvex.quantize_key_value, xpu_zeros(1, 1, 1025, 64), xpu_zeros(1, 1, 1025, 64),
        xpu_zeros(1, 1, 1025, 64, dtype=torch.uint8), xpu_zeros(1, 1, 1025, 64, dtype=torch.uint8)),
    "rwkv_time_shift of 1025 positions": lambda: functools.partial(
        morvex.rwkv_time_shift, xpu_zeros(1, 1025, 64), xpu_zeros(1, 1025, 64), xpu_zeros(1, 1, 64)),
    "dequantize_rows of 1025 rows": lambda: functools.partial(
        morvex.dequantize_rows, xpu_zeros(1, 1025, dtype=torch.int64), xpu_zeros(84, dtype=torch.uint8), 23, 256),
}


def traced(name):
    """TRACED_CALLS[name] run with standard output captured: what it printed and how many kernels it launched."""
    call = TRACED_CALLS[name]()
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    printed = printed_by(lambda: (call(), xpu_host.synchronize()))
    return {"printed": printed, "launches": len(xpu_host.launch_log())}


def test_only_bmm_launches_are_rounded_and_traced(gpu_kind_worker):
    assert_documents_say(RANGE_ROUNDING_QUOTES)
    worker = gpu_kind_worker({"XPU_HOST_RANGE_ROUNDING_TRACE": "1"})
    assert worker.startup["imported"], worker.startup
    outcomes = worker.run({name: Call(traced, name) for name in TRACED_CALLS})
    printed = {name: outcome["result"]["printed"] for name, outcome in outcomes.items() if "result" in outcome}
    assert printed == {name: "parallel_for range adjusted from 1025 to 1056\n" if name == "bmm of 1025 batches"
                       else "" for name in TRACED_CALLS}, outcomes
    launches = {name: outcome["result"]["launches"] for name, outcome in outcomes.items()}
    assert launches["torch operators on 1025 elements"] == 0
    assert all(count >= 1 for name, count in launches.items() if name != "torch operators on 1025 elements"), launches


# ---- the fp8 cache code's zero

CACHE_ZERO_QUOTES = [
    ("README.md", "The fp8 cache code has no NaN and no zero: a NaN key reads back as ±124.0, a zero key as "
                  "0.0020751953125."),
    ("docs/formats.md", "Nor has it a zero: a key or value whose magnitude, rounded to fp16, is below 0.002197265625 "
                        "(keys) or 0.000274658203125 (values), zero included, is stored as code 0 of its sign and "
                        "reads back as ±0.0020751953125 (keys) or ±0.0002593994140625 (values), so a zero key reads "
                        "back as 0.0020751953125 and −0.0 as −0.0020751953125."),
]
# A role's code 0 covers the fp16 magnitudes 2^-e·[1, 1.125), e 9 for keys and 12 for values, and reads back as
# the middle 2^-e·1.0625; code 1 starts at 2^-e·1.125 and reads back as 2^-e·1.1875.
CACHE_BOTTOM = {"key": 2.0 ** -9, "value": 2.0 ** -12}


def half_below(value):
    """The fp16 number next below a positive fp16 number."""
    return float(np.array([np.float16(value).view(np.uint16) - 1], dtype=np.uint16).view(np.float16)[0])


def cache_zero_cases(role):
    """(stored value, value read back) of a role near zero."""
    bottom = CACHE_BOTTOM[role]
    code_0, code_1 = 1.0625 * bottom, 1.1875 * bottom
    return [(0.0, code_0), (-0.0, -code_0), (1e-30, code_0), (bottom / 4, code_0), (-bottom, -code_0),
            (half_below(1.125 * bottom), code_0), (-half_below(1.125 * bottom), -code_0), (1.125 * bottom, code_1)]


@pytest.mark.parametrize("dtype_name", ["float32", "float16"])
def test_the_cache_code_reads_zero_and_small_magnitudes_back_as_its_smallest(dtype_name):
    assert_documents_say(CACHE_ZERO_QUOTES)
    assert 1.0625 * CACHE_BOTTOM["key"] == 0.0020751953125 and 1.0625 * CACHE_BOTTOM["value"] == 0.0002593994140625
    assert 1.125 * CACHE_BOTTOM["key"] == 0.002197265625 and 1.125 * CACHE_BOTTOM["value"] == 0.000274658203125
    dtype = FLOATING[dtype_name]
    rows = {}
    for role in ("key", "value"):
        stored, expected = zip(*cache_zero_cases(role))
        rows[role] = (torch.tensor(stored + (1.0,) * (64 - len(stored)), dtype=torch.float64).to(dtype), expected)
    shape = (1, 1, 1, 64)
    inputs = {role: row.reshape(shape).to("xpu") for role, (row, _) in rows.items()}
    codes = {role: torch.empty(shape, dtype=torch.uint8, device="xpu") for role in rows}
    morvex.quantize_key_value(inputs["key"], inputs["value"], codes["key"], codes["value"])
    read = {role: torch.empty(shape, dtype=dtype, device="xpu") for role in rows}
    morvex.dequantize_key_value(codes["key"], codes["value"], read["key"], read["value"])
    for role, (_, expected) in rows.items():
        back = read[role].cpu().double().reshape(-1)[:len(expected)].tolist()
        assert back == list(expected), role
        assert [math.copysign(1, value) for value in back] == [math.copysign(1, value) for value in expected], role


# ---- where the i-quant grids come from

GRID_QUOTE = (
    "docs/formats.md",
    "A program that packs iq2_xxs or iq1_s weights takes their grids from this repository's text copies, "
    "`tests/python/oracle/data/iq2xxs_grid.txt` and `tests/python/oracle/data/iq1s_grid.txt`: each is a comment "
    "line, then one hexadecimal entry a line, the 256 64-bit rows of the iq2_xxs grid or the 2048 32-bit entries "
    "of the iq1_s grid in index order; `src/includes/formats/iq_tables.h` holds the same entries as the arrays "
    "`iq2xxs_grid` and `iq1s_grid` that the kernels read (`tools/gen_iq_tables.py` writes all three).")
# name -> (text copy, entries, bits an entry)
GRIDS = {"iq2xxs_grid": ("tests/python/oracle/data/iq2xxs_grid.txt", 256, 64),
         "iq1s_grid": ("tests/python/oracle/data/iq1s_grid.txt", 2048, 32)}


def grid_file(name):
    """The entries of a grid's text copy, read as the page describes it."""
    path, count, bits = GRIDS[name]
    lines = text_of(path).splitlines()
    assert lines[0].startswith("#") and all(line.startswith("0x") for line in lines[1:]), path
    entries = [int(line, 16) for line in lines[1:]]
    assert len(entries) == count and max(entries) < 2 ** bits, path
    return entries


def header_array(name):
    match = re.search(rf"\b{name}\[(\d+)\] = \{{(.*?)\}};", text_of("src/includes/formats/iq_tables.h"), re.S)
    assert match, name
    return [int(entry, 16) for entry in match.group(2).replace(",", " ").split()]


@pytest.mark.parametrize("name", GRIDS)
def test_grid_files_hold_the_kernels_tables(name):
    assert_documents_say([GRID_QUOTE])
    assert grid_file(name) == header_array(name)


def test_iq2_xxs_packed_from_the_grid_file_dequantises_to_its_rows():
    """Eight records whose 32 runs name grid rows 32g to 32g + 31 in order, d = 1, ls = 0 and no signs: weight
    j of a run is d·(ls + 0.5)·0.25 times byte j of its grid row."""
    grid = grid_file("iq2xxs_grid")
    records = np.zeros((8, 66), dtype=np.uint8)
    records[:, 0:2] = np.array([1.0], dtype=np.float16).view(np.uint8)
    for g in range(8):
        for group in range(8):
            records[g, 2 + 8 * group:2 + 8 * group + 4] = [32 * g + 4 * group + run for run in range(4)]
    dense = morvex.dequant(xpu_zeros(1, 256), xpu_bytes(records), fmt.QTYPE["iq2_xxs"]).cpu().double().numpy()
    expected = np.array([[0.125 * (grid[index] >> 8 * j & 0xFF) for index in range(32 * g, 32 * g + 32)
                          for j in range(8)] for g in range(8)])
    assert np.array_equal(dense, expected)


def test_iq1_s_packed_from_the_grid_file_gives_its_entries():
    """64 records whose 32 groups name entries 32g to 32g + 31 in order (group l of sub-block b: 4b + l), d = 1,
    s = 0 and delta signs clear: weight j of a group is g_j − 0.875."""
    grid = grid_file("iq1s_grid")
    records = np.zeros((64, 50), dtype=np.uint8)
    records[:, 0:2] = np.array([1.0], dtype=np.float16).view(np.uint8)
    for g in range(64):
        for b in range(8):
            high = 0
            for l in range(4):
                index = 32 * g + 4 * b + l
                records[g, 2 + 4 * b + l] = index & 0xFF
                high |= (index >> 8) << 3 * l
            records[g, 34 + 2 * b:36 + 2 * b] = [high & 0xFF, high >> 8]
    weight = xpu_bytes(records)
    # 256 unit rows take the route that expands the whole weight and multiplies with at::linear: exact.
    dense = morvex.forward_new(torch.eye(256).to("xpu"), weight, fmt.QTYPE["iq1_s"], 0).cpu().double().numpy().T
    nibbles = [[(grid[index] >> (8 * j if j < 4 else 8 * (j - 4) + 4)) & 0xF for j in range(8)]
               for index in range(2048)]
    expected = np.array([[nibble - 0.875 for index in range(32 * g, 32 * g + 32) for nibble in nibbles[index]]
                         for g in range(64)])
    assert np.array_equal(dense, expected)


# ---- conversions, outputs the caller passes, batch_forward's x

CONVERSION_QUOTE = (
    "docs/operators.md",
    "and any number or None where a bool is taken, by its truth (`apply_rotary_embedding_half_q_or_k`'s `backward` "
    "of 0.5 is true, of None false).")
PASSED_OUTPUTS_QUOTE = (
    "docs/operators.md",
    "Outputs the caller passes (`bmm`'s `C`, the rotary and cache operators' outputs) otherwise keep their own "
    "`requires_grad`.")
BATCH_X_QUOTE = (
    "docs/operators.md",
    "`x` float32 or float16 of batch × state_size contiguous values, read as `[batch, state_size]` whatever its shape "
    "(`[2, 1024]` serves as 4 rows of 512),")


def test_a_bool_parameter_takes_any_number_by_its_truth():
    assert_documents_say([CONVERSION_QUOTE])
    x, positions = torch.randn(1, 1, 2, 64).to("xpu"), torch.tensor([[1, 2]], device="xpu")

    def rotated(backward):
        out = xpu_zeros(1, 1, 2, 64)
        morvex.apply_rotary_embedding_half_q_or_k(x, positions, out, backward)
        return out.cpu()
    assert torch.equal(rotated(0.5), rotated(True)) and torch.equal(rotated(None), rotated(False))
    assert not torch.equal(rotated(True), rotated(False))


def test_outputs_the_caller_passes_keep_their_requires_grad():
    assert_documents_say([PASSED_OUTPUTS_QUOTE])
    c = xpu_zeros(1, 2, 4).requires_grad_()
    with torch.no_grad():
        result = morvex.bmm(torch.ones(1, 2, 3, device="xpu"), torch.ones(1, 3, 4, device="xpu"), c)
    assert result.data_ptr() == c.data_ptr() and result.requires_grad and result.grad_fn is None
    assert torch.equal(c.detach().cpu(), torch.full((1, 2, 4), 3.0))


def test_batch_forward_reads_x_as_its_rows_whatever_its_shape():
    assert_documents_say([BATCH_X_QUOTE])
    x, weight = torch.randn(2, 1024).to("xpu"), fmt.random_weight("q4_0", 32, 512, seed=3).to("xpu")
    flat = morvex.batch_forward(x, weight, 4, 512, 32, 2, 0).cpu()
    rows = morvex.batch_forward(x.reshape(4, 512), weight, 4, 512, 32, 2, 0).cpu()
    assert torch.equal(flat, rows) and flat.abs().sum() > 0


# ---- the fused projection's caches of more heads

MORE_HEADS_QUOTE = (
    "docs/operators.md",
    "Taken as the system defines them, and not told from a right call: a cache of more heads than its projection "
    "(only the projection's heads are written, the others keep their values), and a query whose heads are not a "
    "multiple of the caches' (the attention after it refuses them).")


def test_the_fused_projection_takes_caches_of_more_heads():
    assert_documents_say([MORE_HEADS_QUOTE])
    codes = np.random.default_rng(5).integers(0, 256, 64 * 64 * 32, dtype=np.uint8)

    def weight(rows):  # q4_0 rows of 64, random codes, scales 1/16
        return xpu_bytes(codes[:rows * 32], np.full(rows, 0.0625, dtype=np.float16))
    buffers = [torch.ones(1, 4, 8, 64, device="xpu") for _ in range(2)]
    query, cache_k, cache_v = morvex.forward_qkv(
        torch.randn(1, 64).to("xpu"), weight(192), weight(128), weight(128), torch.tensor([3], device="xpu"),
        buffers[0][:, :, :3], buffers[1][:, :, :3], 2, 2, 3, 64)
    assert query.shape == (1, 3, 1, 64) and cache_k.shape == cache_v.shape == (1, 4, 4, 64)
    for cache in (cache_k, cache_v):
        written = cache[0, :, 3].cpu()
        assert not torch.equal(written[:2], torch.ones(2, 64)) and torch.equal(written[2:], torch.ones(2, 64))
    with pytest.raises(RuntimeError, match="query.size\\(1\\) % key.size\\(1\\) == 0"):
        morvex.sdp(query, cache_k[:, :2], cache_v[:, :2], None)


# ---- the fused projection's caches at a kv_seq_len below their size(2)

EARLIER_POSITION_QUOTE = (
    "docs/operators.md",
    "Below it the returned caches still end one position past `size(2)`, and their positions after `kv_seq_len` hold "
    "what the buffer held there.")


def test_the_fused_projection_returns_caches_past_size_2_at_an_earlier_position():
    assert_documents_say([EARLIER_POSITION_QUOTE])
    codes = np.random.default_rng(7).integers(0, 256, 64 * 32, dtype=np.uint8)
    weight = xpu_bytes(codes, np.full(64, 0.0625, dtype=np.float16))
    buffers = [torch.randn(1, 1, 8, 64).to("xpu") for _ in range(2)]
    held = [buffer.cpu() for buffer in buffers]
    _, cache_k, cache_v = morvex.forward_qkv(torch.randn(1, 64).to("xpu"), weight, weight, weight,
                                             torch.tensor([2], device="xpu"), buffers[0][:, :, :5],
                                             buffers[1][:, :, :5], 2, 2, 2, 64)   # kv_seq_len 2 of size(2) 5
    for cache, buffer, before in zip((cache_k, cache_v), buffers, held):
        assert cache.shape == (1, 1, 6, 64) and cache.data_ptr() == buffer.data_ptr()
        after = cache.cpu()
        assert not torch.equal(after[:, :, 2], before[:, :, 2])           # position kv_seq_len written
        assert torch.equal(after[:, :, 3:], before[:, :, 3:6])            # the buffer's, up to position 5
        assert torch.equal(after[:, :, :2], before[:, :, :2])


# ---- the fused MLP's x

MLP_X_QUOTE = (
    "docs/operators.md",
    "`x` must hold exactly the `state_size` values of its one row; other calls are refused (\"mlp_forward_xpu: no "
    "fused MLP kernel for qtype 21 on GPU kind 1\", \"w_gate holds 68 bytes, more than the 34 of 1 rows of 64 "
    "weights\"), an `x` of a prompt's rows or of sizes given in each other's place too (\"x holds 768 values, more "
    "than state_size (256)\").")


# x [3, 256] of a prompt's rows; x [1, 512] with weights of 256 rows of 512 given as 512 rows of 256 (as many
# bytes): state_size and output_size in each other's place.
@pytest.mark.parametrize("x_shape, output_size, first", [
    ((3, 256), 64, "x holds 768 values, more than state_size (256)"),
    ((1, 512), 512, "x holds 512 values, more than state_size (256)"),
], ids=["a prompt's rows", "state_size and output_size swapped"])
def test_the_fused_mlp_refuses_an_x_of_more_than_one_row(x_shape, output_size, first):
    assert_documents_say([MLP_X_QUOTE])
    weight = q4_0_zeros(output_size, 256)
    with pytest.raises(RuntimeError) as raised:
        morvex.mlp_forward_xpu(xpu_zeros(*x_shape), weight, weight, 1, 256, output_size, 0, 2)
    assert str(raised.value).splitlines()[0] == first


MLP_BATCH_QUOTE = ("docs/operators.md", "So is such an `x` where `batch_size` is its rows (\"batch_size must be 1, "
                                         "got 3: x holds 3 rows of state_size (256) values, and mlp_forward_xpu takes "
                                         "one row a call, ...\").")


def test_the_fused_mlp_names_a_batch_size_of_a_prompts_rows_as_its_rows():
    assert_documents_say([MLP_X_QUOTE, MLP_BATCH_QUOTE])
    weight = q4_0_zeros(64, 256)
    lines = {}
    for batch_size in (1, 3):
        with pytest.raises(RuntimeError) as raised:
            morvex.mlp_forward_xpu(xpu_zeros(3, 256), weight, weight, batch_size, 256, 64, 0, 2)
        lines[batch_size] = str(raised.value).splitlines()[1]
    advice = "mlp_forward_xpu takes one row a call, so a prompt's rows take one call each, or forward_new with " \
             "w_gate and w_up"
    assert lines[3] == "batch_size must be 1, got 3: x holds 3 rows of state_size (256) values, and " + advice
    assert lines[1].endswith(advice)


# ---- arguments by position

POSITIONAL_QUOTE = (
    "docs/operators.md",
    "`forward_qkv` alone also takes them by keyword, `rope_base` defaulting to 10000.0; every other function, "
    "`forward_qkv_bias` and `forward_qk` included, refuses a keyword argument. A call whose arguments do not fit (a "
    "wrong type, one missing or too many, a keyword) is a `TypeError` of two lines, the fault and the signature, that "
    "prints no tensor: \"forward_new(): argument 'qtype' (position 3) must be an int, got float\", \"sdp() takes its "
    "arguments by position only, got 'mask' (position 4) by keyword\".")


INT_PARAMETER_QUOTE = (
    "docs/operators.md",
    "An int parameter takes what Python takes as an index (`operator.index`): an int or bool, a numpy int, an object "
    "with `__index__`, a one-element integer tensor; a float of any kind is a TypeError naming it, never truncated: "
    "\"forward_new(): argument 'qtype' (position 3) must be an int, got numpy.float32\", \"... must be an int, got a "
    "0-D Float tensor of shape []\".")


def test_an_int_parameter_takes_an_index_and_no_float():
    assert_documents_say([INT_PARAMETER_QUOTE])
    x, weight = torch.randn(1, 64).to("xpu"), xpu_bytes(np.arange(32, dtype=np.uint8), np.float16([0.5]))
    expected = morvex.forward_new(x, weight, 2, 0).cpu()
    for taken in (2, np.int32(2), torch.tensor(2), torch.tensor([2], device="xpu"), IndexOf(2)):
        assert torch.equal(morvex.forward_new(x, weight, taken, 0).cpu(), expected)
    with pytest.raises(RuntimeError):   # True is taken, as qtype 1, which no format has
        morvex.forward_new(x, weight, True, 0)
    for refused, named in [(np.float32(2.9), "numpy.float32"), (torch.tensor(2.0), "a 0-D Float tensor of shape []"),
                           (np.float64(2.0), "numpy.float64")]:
        with pytest.raises(TypeError) as raised:
            morvex.forward_new(x, weight, refused, 0)
        assert str(raised.value).splitlines()[0] == (
            f"forward_new(): argument 'qtype' (position 3) must be an int, got {named}")


class IndexOf:
    """An object with __index__ alone."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def keyword_refusal(name):
    try:
        getattr(morvex, name)(input=None)
    except TypeError as error:
        return f"{name}() takes its arguments by position only, got " in str(error)
    return False


README_POSITIONAL_QUOTE = (
    "README.md",
    "Arguments are passed by position (`forward_qkv` also takes keywords); `help(morvex.forward_new)` shows a "
    "function's parameters, and a call that does not fit them is a `TypeError` naming the argument at fault (for "
    "too many, their count).")


def test_only_forward_qkv_takes_keywords():
    assert_documents_say([POSITIONAL_QUOTE, README_POSITIONAL_QUOTE])
    shown = pydoc.render_doc(morvex.forward_new, renderer=pydoc.plaintext)
    assert "forward_new(input, weight, qtype, tiling_hint, /)" in shown
    names = [name for name in vars(morvex) if not (name.startswith("__") and name.endswith("__"))]
    others = [name for name in names if name != "forward_qkv"]
    assert len(others) == 28 and {name: keyword_refusal(name) for name in others} == {name: True for name in others}
    # The two refusals quoted.
    for call, fault in [
            (lambda: morvex.forward_new(xpu_zeros(1, 64), xpu_zeros(34, dtype=torch.uint8), 2.0, 0),
             "forward_new(): argument 'qtype' (position 3) must be an int, got float"),
            (lambda: morvex.sdp(xpu_zeros(1, 1, 1, 64), xpu_zeros(1, 1, 1, 64), xpu_zeros(1, 1, 1, 64), mask=None),
             "sdp() takes its arguments by position only, got 'mask' (position 4) by keyword")]:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value).splitlines()[0] == fault and len(str(raised.value).splitlines()) == 2
    # By keyword without rope_base, forward_qkv gives what it gives by position with 10000.0.
    # A q4_0 weight of one head of 64 rows of 64, random codes and scales 1/16.
    codes = np.random.default_rng(4).integers(0, 256, 64 * 32, dtype=np.uint8)
    x, weight = torch.randn(1, 64).to("xpu"), xpu_bytes(codes, np.full(64, 0.0625, dtype=np.float16))
    positions = torch.tensor([3], device="xpu")

    def caches():
        return [xpu_zeros(1, 1, 4, 64)[:, :, :2] for _ in range(2)]
    cache_k, cache_v = caches()
    by_keyword = morvex.forward_qkv(input=x, weight_q=weight, weight_k=weight, weight_v=weight, position_ids=positions,
                                    cache_k=cache_k, cache_v=cache_v, src_0_qtype=2, src_0_vtype=2, kv_seq_len=2,
                                    head_size=64)
    by_position = [morvex.forward_qkv(x, weight, weight, weight, positions, *caches(), 2, 2, 2, 64, base)
                   for base in (10000.0, 500000.0)]
    assert all(torch.equal(a.cpu(), b.cpu()) for a, b in zip(by_keyword, by_position[0]))
    assert not torch.equal(by_keyword[0].cpu(), by_position[1][0].cpu())


# (call that does not fit, the pattern of the TypeError's first line): each names the argument at fault, but too many
# arguments, which gives their count (a range where the last parameters have defaults).
ARGUMENT_FAULTS = {
    "a wrong type": (lambda: morvex.dequant(xpu_zeros(1, 64), 34, 2),
                     r"dequant\(\): argument 'weight' \(position 2\) must be a torch\.Tensor, got int"),
    "one missing": (lambda: morvex.dequant(xpu_zeros(1, 64), xpu_zeros(34, dtype=torch.uint8)),
                    r"dequant\(\) missing the argument 'qtype' \(position 3\)"),
    "an unknown keyword": (lambda: morvex.forward_qkv(*range(11), scale=1.0),
                           r"forward_qkv\(\) got an unexpected keyword argument 'scale'"),
    "too many": (lambda: morvex.dequant(1, 2, 3, 4), r"dequant\(\) takes 3 arguments, got 4"),
    "too many, with a default": (lambda: morvex.forward_qkv(*range(13)),
                                 r"forward_qkv\(\) takes 11 to 12 arguments, got 13"),
}


@pytest.mark.parametrize("fault", ARGUMENT_FAULTS)
def test_a_call_that_does_not_fit_names_the_argument_or_the_count(fault):
    assert_documents_say([README_POSITIONAL_QUOTE])
    call, first = ARGUMENT_FAULTS[fault]
    with pytest.raises(TypeError) as raised:
        call()
    assert re.fullmatch(first, str(raised.value).splitlines()[0]), str(raised.value)


# ---- the GIL during a call

GIL_QUOTES = [
    ("README.md", "A call holds the GIL from its start to its end: other Python threads wait for it, and a "
                  "KeyboardInterrupt (Ctrl-C) arrives once it has returned"),
    ("docs/operators.md", "A call holds the GIL from its start to its end: another Python thread runs only once it "
                          "has returned, and a KeyboardInterrupt (Ctrl-C) that comes during a call is raised after it."),
]


def long_bmm():
    """A bmm of a fraction of a second (32 products of 1024 × 1024 matrices of ones) and its output."""
    a, c = torch.ones(32, 1024, 1024, device="xpu"), torch.zeros(32, 1024, 1024, device="xpu")
    return functools.partial(morvex.bmm, a, a, c), c


def phases_another_thread_sees(call):
    """The phases of this thread ("before", "call", "after") that another Python thread records while this one
    makes `call`. With a switch interval far longer than the call, the other thread takes the GIL only where this
    one lets it go: before the call (it starts the thread and waits for it), within a call that releases the GIL,
    and after (it joins the thread)."""
    state, seen = {"phase": "before"}, set()

    def record():
        while True:
            seen.add(state["phase"])
            if state["phase"] == "after":
                return
            time.sleep(0)  # lets the GIL go
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        other = threading.Thread(target=record)
        other.start()
        state["phase"] = "call"
        call()
        state["phase"] = "after"
        other.join()
    finally:
        sys.setswitchinterval(interval)
    return seen


def test_a_call_holds_the_gil_from_its_start_to_its_end():
    assert_documents_say(GIL_QUOTES)
    call, c = long_bmm()
    assert phases_another_thread_sees(call) == {"before", "after"}
    # A call that lets the GIL go is seen.
    assert phases_another_thread_sees(lambda: time.sleep(0.05)) == {"before", "call", "after"}
    # An interrupt that comes during the call is raised once it has returned: by then the call's output is whole.
    # SIGALRM runs Python's own handler of SIGINT, which raises KeyboardInterrupt. On a loaded machine the alarm
    # may come before the call begins, which leaves the output unwritten: that attempt is made again.
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        for _ in range(5):
            c.zero_()
            with pytest.raises(KeyboardInterrupt):
                signal.setitimer(signal.ITIMER_REAL, 0.01)
                call()
                time.sleep(10)  # not reached unless the interrupt never comes
            if c.any():
                break
        assert (c == 1024).all()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ---- the launch log's names of the whole-weight expansions

EXPANSION_NAME_QUOTE = (
    "docs/operators.md",
    "A log entry's `name` is the record its launcher gives the kernel and `function` the launcher: the whole-weight "
    "expansion that many float32 or float16 rows of q4_1 take is logged as \"dequantize q4_0\", as the system defines "
    "it (its `function` is `dequantize_q4_1_kernel`), while those of q4_0, q8_0, fp4, fp6 and fp8_e5m2 carry their "
    "own format's name (\"dequantize q4_0\", \"dequantize q8_0\", \"dequantize fp4\", \"dequantize fp6\", "
    "\"dequantize fp8 e5m2\").")
EXPANSION_NAMES = {"q4_0": "dequantize q4_0", "q4_1": "dequantize q4_0", "q8_0": "dequantize q8_0",
                   "fp4": "dequantize fp4", "fp6": "dequantize fp6", "fp8_e5m2": "dequantize fp8 e5m2"}


@pytest.mark.parametrize("dtype_name", ["float32", "float16"])
@pytest.mark.parametrize("name", EXPANSION_NAMES)
def test_whole_weight_expansions_are_logged_under_the_documented_names(monkeypatch, name, dtype_name):
    assert_documents_say([EXPANSION_NAME_QUOTE])
    for variable in ("TILE_THRESHOLD", "TILE_SIZE", "KOTA_LLM_LOW_MEM", "VEMRA_LLM_XMX_DISABLED"):
        monkeypatch.delenv(variable, raising=False)
    # 65 rows: more than the batch path, the matrix engine and the few-row kernels take, so the weight is expanded.
    x = xpu_zeros(65, 256, dtype=FLOATING[dtype_name])
    weight = weight_of(name, 64, 256)
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    morvex.forward_new(x, weight, fmt.QTYPE[name], 0)
    xpu_host.synchronize()
    expansions = [(entry["name"], entry["function"]) for entry in xpu_host.launch_log()
                  if entry["function"].startswith("dequantize_")]
    assert expansions == [(EXPANSION_NAMES[name], f"dequantize_{name}_kernel")]


# ---- dequant: its 16-bit outputs and the weight's device

DEQUANT_ROUNDING_QUOTE = (
    "docs/operators.md",
    "The 16-bit outputs of the 64-element formats round every scale, offset and code-book value to their type "
    "first, then the value's product (and q4_1's sum): in float16 that rounds the float32 scales of q8_0 and "
    "fp8_e4m3 and nf4's code-book values (the fp16 scales are float16 values already), in bfloat16 every scale and "
    "offset and nf4's code-book values; fp8_e5m2 codes are exact in every type. iq2_xxs forms each value from its "
    "scales as stored, exactly in float32, and rounds it once to the 16-bit type.")
DEQUANT_SERVED = ["q4_0", "q4_1", "q8_0", "nf4", "fp8_e4m3", "fp4", "fp8_e5m2", "iq2_xxs"]
# (format, type) where rounding the scales, offsets and code book to the type first changes a random weight's
# values: the float32 scales and nf4's code book in float16, every scale and the code book in bfloat16.
ROUNDED_FIRST_CHANGES = {("q8_0", "float16"), ("fp8_e4m3", "float16"), ("nf4", "float16")} | {
    (name, "bfloat16") for name in DEQUANT_SERVED if name != "fp8_e5m2"}


@pytest.mark.parametrize("dtype_name", ["float16", "bfloat16"])
@pytest.mark.parametrize("name", DEQUANT_SERVED)
def test_dequant_16_bit_outputs_round_as_the_page_says(name, dtype_name):
    assert_documents_say([DEQUANT_ROUNDING_QUOTE])
    dtype = FLOATING[dtype_name]
    n, k = 8, 512
    packed = fmt.random_weight(name, n, k, seed=11)
    dense = morvex.dequant(xpu_zeros(1, k, dtype=dtype), packed.to("xpu"), fmt.QTYPE[name]).cpu().double()
    # The oracle's scale_dtype rounds every scale, offset and code-book value first; out_dtype every product and sum.
    rounded_first = fmt.dequantize(name, packed, n, k, scale_dtype=dtype, out_dtype=dtype)
    rounded_once = fmt.dequantize(name, packed, n, k, out_dtype=dtype)
    assert torch.equal(dense, rounded_once if name in ("iq2_xxs", "fp8_e5m2") else rounded_first)
    # The two differ where the sentence says the first rounding matters, so the comparison tells them apart.
    assert (not torch.equal(rounded_first, rounded_once)) == ((name, dtype_name) in ROUNDED_FIRST_CHANGES)
    if name == "fp8_e5m2":
        assert torch.equal(dense, fmt.dequantize(name, packed, n, k))


DEQUANT_DEVICE_QUOTES = [
    ("docs/operators.md", "Every tensor argument is an XPU tensor on the device of the first one, except "
                          "`get_moe_indexes`' host tensor and `dequant`'s weight, which may lie on another XPU device "
                          "than the input (whose data is not read): the result is then on the weight's device."),
    ("docs/operators.md", "returns the weight as a dense `[N, K]` matrix in `input`'s element type (float64, float32, "
                          "float16 or bfloat16) on the weight's device"),
]


def dequant_across_devices():
    """dequant of a q8_0 weight on one device for an input on the other (the result's device, and whether it holds
    the float16 values), and forward_new's refusal of the same pair."""
    packed = fmt.random_weight("q8_0", 4, 128, seed=2)
    expected = fmt.dequantize("q8_0", packed, 4, 128, scale_dtype=torch.float16, out_dtype=torch.float16)
    found = {}
    for input_device, weight_device in [("xpu:0", "xpu:1"), ("xpu:1", "xpu:0")]:
        dense = morvex.dequant(torch.zeros(1, 128, dtype=torch.float16, device=input_device),
                               packed.to(weight_device), fmt.QTYPE["q8_0"])
        found[f"input on {input_device}"] = [str(dense.device), bool(torch.equal(dense.cpu().double(), expected))]
    try:
        morvex.forward_new(torch.zeros(1, 128, device="xpu:0"), packed.to("xpu:1"), fmt.QTYPE["q8_0"], 0)
        found["forward_new"] = "accepted"
    except RuntimeError as error:
        found["forward_new"] = str(error).splitlines()[0]
    return found


def test_dequant_returns_on_the_weights_device(gpu_kind_worker):
    assert_documents_say(DEQUANT_DEVICE_QUOTES)
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "2"})
    assert worker.startup["imported"], worker.startup
    outcome = worker.run({"case": Call(dequant_across_devices)})["case"]
    assert outcome == {"result": {"input on xpu:0": ["xpu:1", True], "input on xpu:1": ["xpu:0", True],
                                  "forward_new": "input and weights must be on the same XPU device, got xpu:0 and "
                                                 "xpu:1"}}, outcome


# ---- the refusals that call forward_new's weight `weights`

WEIGHTS_QUOTES = [
    ("docs/operators.md", "`forward_new(input, weight, qtype, tiling_hint)` (the first lines of its device, contiguity, "
                          "layout and block-count refusals call the weight `weights`: \"weights must hold whole "
                          "34-byte blocks, got 35 bytes\", and so do the lines after its device and contiguity ones, "
                          "while the line after its block-count one calls it `weight`)"),
    ("docs/operators.md", "The added lines name arguments as the signatures below do, except where the first line "
                          "is a fixed text that names one otherwise: the line after it names it as that text does "
                          "(\"weights must be a XPU tensor\" is followed by \"weights must be a XPU tensor, got ...\" "
                          "in `forward_new`), and the section of that operator says so beside its signature, naming "
                          "the refusals whose next line names the argument as the signature does instead (the line "
                          "after `forward_new`'s block-count refusal begins \"weight's bytes must be whole 34-byte "
                          "blocks\")."),
]
# refusal -> (a q4_0 weight for one row of 64, the first line forward_new gives)
WEIGHTS_REFUSALS = {
    "device": (lambda: torch.zeros(34, dtype=torch.uint8), "weights must be a XPU tensor"),
    "contiguity": (lambda: xpu_zeros(68, dtype=torch.uint8)[::2], "weights must be contiguous"),
    "layout": (lambda: xpu_zeros(2, 34, dtype=torch.uint8),
               "weights must be a contiguous one-dimensional uint8 tensor, got a 2-D Byte tensor of shape [2, 34]"),
    "block count": (lambda: xpu_zeros(35, dtype=torch.uint8), "weights must hold whole 34-byte blocks, got 35 bytes"),
    "rows": (lambda: xpu_zeros(34 * 3, dtype=torch.uint8),  # 3 blocks: not whole rows of 128
             "weight of qtype 2 holds 192 elements, which is not a whole number of rows of 128 elements"),
}


@pytest.mark.parametrize("refusal", WEIGHTS_REFUSALS)
def test_forward_new_calls_the_weight_weights_where_the_page_says(refusal):
    assert_documents_say(WEIGHTS_QUOTES)
    weight, first = WEIGHTS_REFUSALS[refusal]
    with pytest.raises(RuntimeError) as raised:
        morvex.forward_new(xpu_zeros(1, 128 if refusal == "rows" else 64), weight(), 2, 0)
    lines = str(raised.value).splitlines()
    assert lines[0] == first
    if refusal in ("device", "contiguity"):
        assert lines[1].startswith(first + ", got a 1-D Byte "), lines
    if refusal == "block count":
        assert lines[1].startswith("weight's bytes must be whole 34-byte blocks"), lines


# ---- dequantize_rows: an entry outside a weight of part rows

DEQUANTIZE_ROWS_QUOTE = (
    "docs/operators.md",
    "An entry outside is refused, the next line giving its position and the weight's bytes and rows. A weight that is "
    "not whole rows of `state_size` is refused whatever the entries: where an entry lies outside [0, N), N the "
    "weight's whole rows, by that entry's line (\"dequantize_rows: index entries must lie in [0, 170), the rows of the "
    "weight, got 170\"), the next line naming `state_size` and the weight; else by \"weight of qtype 23 holds 131072 "
    "elements, which is not a whole number of rows of 768 elements\", the next line naming `state_size` and the "
    "weight, or qtype where the bytes are whole rows of the other format.")
# (weight bytes, qtype, entry, the first line, the start of the next) for rows of 768: 43008 bytes are 170 and a
# part rows of q2_k, 504 bytes 2 whole ones, 1008 bytes 2 and a third rows of q4_k but 4 whole rows of q2_k.
DEQUANTIZE_ROWS_CASES = [
    (43008, 23, 169, "weight of qtype 23 holds 131072 elements, which is not a whole number of rows of 768 elements",
     "weight and state_size must agree"),
    (43008, 23, 170, "dequantize_rows: index entries must lie in [0, 170), the rows of the weight, got 170",
     "weight must hold whole rows of state_size (768)"),
    (43008, 23, -1, "dequantize_rows: index entries must lie in [0, 170), the rows of the weight, got -1",
     "weight must hold whole rows of state_size (768)"),
    (1008, 27, 1, "weight of qtype 27 holds 1792 elements, which is not a whole number of rows of 768 elements",
     "qtype must be weight's format"),
    (1008, 27, 2, "dequantize_rows: index entries must lie in [0, 2), the rows of the weight, got 2",
     "weight must hold whole rows of state_size (768)"),
    (504, 23, 2, "dequantize_rows: index entries must lie in [0, 2), the rows of the weight, got 2",
     "input must hold row numbers of weight, from 0 to 1, weight's 504 bytes being 2 rows"),
]


@pytest.mark.parametrize("weight_bytes, qtype, entry, first, second", DEQUANTIZE_ROWS_CASES,
                         ids=[f"{b} bytes qtype {q} entry {e}" for b, q, e, _, _ in DEQUANTIZE_ROWS_CASES])
def test_dequantize_rows_refusals_come_in_the_pages_order(weight_bytes, qtype, entry, first, second):
    assert_documents_say([DEQUANTIZE_ROWS_QUOTE])
    index = torch.tensor([[0, entry]], dtype=torch.int64, device="xpu")
    with pytest.raises(RuntimeError) as raised:
        morvex.dequantize_rows(index, xpu_zeros(weight_bytes, dtype=torch.uint8), qtype, 768)
    lines = str(raised.value).splitlines()
    assert lines[0] == first and lines[1].startswith(second), lines


# ---- get_moe_indexes' count of experts

MOE_COUNT_QUOTE = (
    "docs/operators.md",
    "`n` is a 32-bit int: 2³¹ or more is a TypeError naming it; a count below that whose lists the host cannot hold "
    "raises MemoryError (\"std::bad_alloc\", then a line naming `n`).")


@pytest.mark.parametrize("n, error, first", [
    (2 ** 31, TypeError, "get_moe_indexes(): argument 'n' (position 2) must be an int from -2147483648 to 2147483647, "
                         "got 2147483648"),
    (2 ** 31 - 1, MemoryError, "std::bad_alloc")])
def test_get_moe_indexes_refuses_a_count_as_the_page_says(n, error, first):
    assert_documents_say([MOE_COUNT_QUOTE])
    with pytest.raises(error) as raised:
        morvex.get_moe_indexes(torch.tensor([[0, 1]], dtype=torch.int32), n)
    lines = str(raised.value).splitlines()
    assert lines[0] == first and (error is TypeError or "n (2147483647)" in lines[1]), lines


# ---- the one-row route of q2_k, iq2_xxs and iq1_s: q8_1 records

Q8_1_FORMATS = ("q2_k", "iq2_xxs", "iq1_s")
Q8_1_ERROR_QUOTE = (
    "docs/operators.md",
    "so their results carry the error of 8-bit input codes whatever the input's type: for random rows about ten "
    "times the other formats' error with float16 input, about as much as theirs with bfloat16 input, and 10⁴ to 10⁵ "
    "times as much with float32 input")
# input type -> (lowest, highest) of the geometric mean of the ratios of the q8_1 formats' error to each other
# format's, and of every single ratio: "about ten times", "about as much", "10⁴ to 10⁵ times".
Q8_1_ERROR_RATIOS = {"float16": ((5.0, 20.0), (2.0, 50.0)), "bfloat16": ((0.5, 2.0), (0.2, 8.0)),
                     "float32": ((1e4, 1e5), (1e4, 1e5))}


def one_row_error(name, dtype):
    """The root mean square over the outputs of (y − x·Wᵀ) / (|x|·|W|ᵀ) for one standard normal row of 1024
    against random weights of 64 rows, over two seeds: x and W (the oracle's) exact in float64."""
    squares = []
    for seed in range(2):
        packed = fmt.random_weight(name, 64, 1024, seed=seed)
        w = fmt.dequantize(name, packed, 64, 1024)
        x = torch.randn(1, 1024, generator=torch.Generator().manual_seed(seed), dtype=torch.float64).to(dtype)
        y = morvex.forward_new(x.to("xpu"), packed.to("xpu"), fmt.QTYPE[name], 0).cpu().double()
        relative = (y - x.double() @ w.T) / (x.double().abs() @ w.abs().T)
        squares.append(float(relative.pow(2).mean()))
    return math.sqrt(sum(squares) / len(squares))


@pytest.mark.parametrize("dtype_name", sorted(Q8_1_ERROR_RATIOS))
def test_q8_1_formats_error_against_the_others(dtype_name):
    assert_documents_say([Q8_1_ERROR_QUOTE])
    errors = {name: one_row_error(name, FLOATING[dtype_name]) for name in fmt.QTYPE}
    quantised = sum(errors[name] for name in Q8_1_FORMATS) / len(Q8_1_FORMATS)
    ratios = [quantised / error for name, error in errors.items() if name not in Q8_1_FORMATS]
    (mean_low, mean_high), (low, high) = Q8_1_ERROR_RATIOS[dtype_name]
    mean = math.exp(sum(math.log(ratio) for ratio in ratios) / len(ratios))
    assert mean_low <= mean <= mean_high and low <= min(ratios) and max(ratios) <= high, (mean, errors)


Q8_1_SCALE_QUOTES = [
    ("docs/formats.md", "The codes are the inputs over the float32 scale amax·(1/127) before its rounding to fp16, "
                        "rounded half away from zero; the stored fp16 d only multiplies the codes' integer products."),
    ("docs/operators.md", "q2_k, iq2_xxs and iq1_s first quantise the input row into q8_1 records, [codes of the "
                          "inputs over an unrounded float32 scale](formats.md#other-codes-and-records), and multiply "
                          "codes with codes"),
]


def half_away(values):
    return np.sign(values) * np.floor(np.abs(values) + 0.5)


def test_q8_1_codes_are_formed_with_the_unrounded_scale():
    assert_documents_say(Q8_1_SCALE_QUOTES)
    # One record: its largest magnitude 127·(1 + 2^-12) makes the float32 scale d ≈ 1 + 2^-12, which fp16 rounds
    # to 1; input r = ±(3r + 1.5)·(1 + 2^-13) is just below a half step over d and just above one over fp16(d).
    amax = np.float32(127 * (1 + 2.0 ** -12))
    record = np.array([amax] + [(-1) ** r * (3 * r + 1.5) * (1 + 2.0 ** -13) for r in range(1, 32)], dtype=np.float32)
    scale = np.float32(amax * np.float32(1 / 127))
    stored = np.float16(scale)
    codes = half_away(record / scale)                                         # float32 quotients
    assert stored == 1.0 and not np.array_equal(codes, half_away(record / np.float32(stored)))
    # A q2_k weight of 32 rows of one block: row r holds code 1 at element r and 0 elsewhere, d = 1, every scale
    # 1, dmin and every min 0; output r is then the stored d times the code of input r.
    q = torch.zeros(32, 256, dtype=torch.int64)
    q[torch.arange(32), torch.arange(32)] = 1
    weight = fmt.pack_q2_k(q, torch.ones(32, 16), torch.zeros(32, 16), torch.ones(32, 1), torch.zeros(32, 1))
    x = torch.zeros(1, 256)
    x[0, :32] = torch.from_numpy(record)
    out = morvex.forward_new(x.to("xpu"), weight.to("xpu"), fmt.QTYPE["q2_k"], 0).cpu().double().numpy()[0]
    assert np.array_equal(out, float(stored) * codes)
    # The other two formats' one row runs the same quantiser before its own kernel.
    for name in ("iq2_xxs", "iq1_s"):
        functions = launched(lambda: morvex.forward_new(x.to("xpu"), weight_of(name, 4, 256), fmt.QTYPE[name], 0))
        assert functions == ["quantize_xpu_kernel_q8_1", f"qlinear_xpu_kernel_{name}_q8_1"], functions


# ---- an infinite input element

INFINITE_INPUT_QUOTES = [
    ("README.md", "An input element of ±∞ gives ±∞ where x·Wᵀ is ±∞ and NaN where its column's weight is 0, except "
                  "on one row of q2_k, iq2_xxs and iq1_s, whose quantised input gets a NaN scale, and on one row of "
                  "q4_k and q5_k and q4_1's one-row and few-row kernels (up to 20 rows outside the batch path), whose "
                  "block offset or minimum term makes ∞ − ∞ (q4_1's blocks of positive weights aside): these give "
                  "NaN in every output of its row"),
    ("docs/operators.md", "An input element of ±∞ gives, on every route of `forward_new` and in the value rows of the "
                          "fused projections, ±∞ in each output of its row whose weight in that column is not 0 (the "
                          "sign of the element times that of the weight), and NaN in those whose weight there is 0, "
                          "as 0·∞ is NaN, with two exceptions that give NaN where x·Wᵀ is ±∞:"),
    ("docs/operators.md", "one row of q2_k, iq2_xxs and iq1_s, and the iq2_xxs fused projections and fused MLP, "
                          "quantise the input row into q8_1 records, and a record holding an infinity gets a NaN "
                          "scale: every output of the row is NaN;"),
    ("docs/operators.md", "the one-row and few-row kernels of q4_1 and the one-row kernels of q4_k and q5_k sum a "
                          "block as two terms, d·Σq·x + m·Σx and d·Σscale·Σq·x − dmin·Σmin·Σx: the infinite element "
                          "makes each term ±∞, or NaN where its code, scale or min is 0, and two infinities of "
                          "opposite signs add up to NaN. The sum keeps the ±∞ only where both terms are infinities of "
                          "one sign: in q4_1, a code other than 0 in a block whose d and m have one sign (of the "
                          "blocks a quantiser makes, those whose weights are all positive); in q4_k and q5_k, never "
                          "for the weights a quantiser makes, whose d, dmin and mins are not negative."),
    ("docs/operators.md", "This holds alike for float64, float32, float16 and bfloat16 input. The rotation of the "
                          "fused projections and the activation of the fused MLP then take these values as IEEE "
                          "arithmetic does: SiLU and GELU of −∞ are NaN, where their limit is 0."),
]
FORMATS_256 = ("iq2_xxs", "q2_k", "iq1_s", "q6_k", "q4_k", "q5_k")
FUSED_FORMATS = ("q4_0", "fp4", "fp8_e5m2", "fp6", "iq2_xxs")
# route -> (GPU kind, input rows, N, K or None for two blocks, element types, formats, environment): each call is
# of a shape that no earlier route takes (N of no 16-column tile for the one-row, few-row and many-row calls).
INFINITE_ROUTES = {
    "one row": (0, 1, 40, None, list(FLOATING), list(fmt.QTYPE), {}),
    "few rows": (3, 4, 40, None, list(FLOATING), ["q4_0", "q4_1", "q8_0", "nf4", "fp4", "fp8_e5m2"], {}),
    "batch": (0, 4, 64, 256, ["float32", "float16"], ["q4_0", "q4_1", "q8_0", "fp4", "fp8_e5m2", "fp6"], {}),
    "matrix engine": (0, 4, 48, 320, ["float32", "float16", "bfloat16"], ["q4_0", "q8_0", "fp8_e4m3", "fp8_e5m2"],
                      {}),
    "many rows": (0, 70, 40, None, list(FLOATING), list(fmt.QTYPE), {}),
    "tiles": (0, 24, 40, 320, list(FLOATING), ["q4_0"],
              {"TILE_THRESHOLD": "16", "TILE_SIZE": "16", "KOTA_LLM_LOW_MEM": "1"}),
    "fused QKV": (0, 1, 64, 512, list(FLOATING), list(FUSED_FORMATS), {}),
    "fused MLP": (0, 1, 40, 512, list(FLOATING), list(FUSED_FORMATS), {}),
}
# The routes whose outputs are NaN in a row holding an infinity: q8_1 records with a NaN scale, and the two
# terms of a block (NaN for every weight the oracle makes, as for a quantiser's).
Q8_1_ROUTES = {("one row", "q2_k"), ("one row", "iq2_xxs"), ("one row", "iq1_s"), ("fused QKV", "iq2_xxs"),
               ("fused MLP", "iq2_xxs")}
TWO_TERM_ROUTES = {("one row", "q4_1"), ("few rows", "q4_1"), ("one row", "q4_k"), ("one row", "q5_k")}


def value_class(value):
    return "nan" if math.isnan(value) else "+inf" if value == math.inf else "-inf" if value == -math.inf else "finite"


def route_of_launches(functions):
    """The forward_new route that launched `functions`."""
    if any(f.startswith("vector_forward_kernel_") for f in functions):
        return "batch"
    if "xmx_forward_kernel" in functions:
        return "matrix engine"
    if any("tile_dequantize" in f for f in functions):
        return "tiles"
    if any("dequantize" in f for f in functions):
        return "many rows"
    return "few rows" if any(f.endswith("batch") for f in functions) else "one row"


def infinite_input_outcome(route, name, dtype_name):
    """Calls of `route` over a random weight of the oracle's whose input row 0 holds +∞, then −∞, at a column of
    the weight's last block (the one with the most zero weights): for each sign the classes of row 0's outputs
    ("nan", "+inf", "-inf" or "finite") and whether the other rows are finite, with the signs (1, −1, 0) of the
    weights of that column as the route reads them (for the fused MLP, of the gate's and the up weight's), and
    the route the launches show."""
    kind, rows, n, k, _, _, environment = INFINITE_ROUTES[route]
    elements = 256 if name in FORMATS_256 else 64
    k = k or 2 * elements
    code, dtype = fmt.QTYPE[name], FLOATING[dtype_name]
    value_format = "q2_k" if route == "fused QKV" and name == "iq2_xxs" else name
    packed = [fmt.random_weight(value_format if c == 2 else name, n, k, seed=c) for c in range(3)]
    if route.startswith("fused"):
        dense = [fused.fused_weight(value_format if c == 2 else name, packed[c], n, k).numpy() for c in range(3)]
    else:
        # The matrix engine applies fp8_e5m2's block scales.
        scaled = {"block_scales": True} if route == "matrix engine" and name == "fp8_e5m2" else {}
        dense = [fmt.dequantize(name, packed[0], n, k, **scaled).numpy()]
    read = dense[2] if route == "fused QKV" else dense[0]
    column = k - elements + int(np.argmax((read[:, k - elements:] == 0).sum(axis=0)))
    outcome = {"weight signs": {"out": np.sign(read[:, column]).astype(int).tolist()}}
    if route == "fused MLP":
        outcome["weight signs"] = {"gate": np.sign(dense[0][:, column]).astype(int).tolist(),
                                   "up": np.sign(dense[1][:, column]).astype(int).tolist()}
    x = torch.randn(rows, k, generator=torch.Generator().manual_seed(n), dtype=torch.float64).to(dtype)
    weights = [p.to("xpu") for p in packed]
    for sign in (1, -1):
        x[0, column] = sign * math.inf
        xpu_host.synchronize()
        xpu_host.clear_launch_log()
        if route == "fused QKV":
            storages = [torch.zeros(1, 1, 5, 64, dtype=dtype, device="xpu") for _ in range(2)]
            morvex.forward_qkv(input=x.to("xpu"), weight_q=weights[0], weight_k=weights[1], weight_v=weights[2],
                               position_ids=torch.tensor([4], device="xpu"), cache_k=storages[0][:, :, :4],
                               cache_v=storages[1][:, :, :4], src_0_qtype=code, src_0_vtype=fmt.QTYPE[value_format],
                               kv_seq_len=4, head_size=64)
            out = storages[1][0, 0, 4:5]
        elif route == "fused MLP":
            out = morvex.mlp_forward_xpu(x.to("xpu"), weights[0], weights[1], 1, k, n, int(sign < 0), code)
        else:
            out = with_environment(environment, lambda: morvex.forward_new(x.to("xpu"), weights[0], code, 256))
        xpu_host.synchronize()
        out = out.cpu().double()
        outcome[sign] = {"row": [value_class(v) for v in out[0].tolist()],
                         "others finite": bool(out[1:].isfinite().all())}
        outcome["route"] = route_of_launches([e["function"] for e in xpu_host.launch_log() if e["recorded"]])
    return outcome


def expected_infinite_row(route, name, sign, weight_signs):
    """The classes the documents give row 0's outputs: NaN throughout on the q8_1 and two-term routes; else ±∞
    of the element's sign times the weight's, NaN for a zero weight; the fused MLP applies its activation (SiLU
    for +∞ inputs, GELU for −∞ ones, as the calls choose) to the gate's projection, times the up projection."""
    if (route, name) in Q8_1_ROUTES | TWO_TERM_ROUTES:
        return ["nan"] * len(next(iter(weight_signs.values())))
    with np.errstate(invalid="ignore"):
        projections = {part: np.array(signs) * sign * np.inf for part, signs in weight_signs.items()}
        if route == "fused MLP":
            projections = {"out": fused.activation(int(sign < 0))(projections["gate"]) * projections["up"]}
    return [value_class(v) for v in projections["out"].tolist()]


INFINITE_CASES = [(route, name) for route, (_, _, _, _, _, names, _) in INFINITE_ROUTES.items() for name in names]


@pytest.mark.parametrize("route, name", INFINITE_CASES, ids=[f"{route} {name}" for route, name in INFINITE_CASES])
def test_an_infinite_input_element_gives_what_the_documents_say(kind_workers, route, name):
    assert_documents_say(INFINITE_INPUT_QUOTES)
    kind, dtypes = INFINITE_ROUTES[route][0], INFINITE_ROUTES[route][4]
    dtypes = ["float32", "float16"] if name == "fp6" and route == "many rows" else dtypes  # fp6 refuses the others
    outcomes = kind_workers(kind).run({dtype: Call(infinite_input_outcome, route, name, dtype) for dtype in dtypes})
    for dtype, outcome in outcomes.items():
        assert "result" in outcome, (dtype, outcome)
        result = outcome["result"]
        if not route.startswith("fused"):
            assert result["route"] == route, (dtype, result["route"])
        for sign in ("1", "-1"):
            expected = expected_infinite_row(route, name, int(sign), result["weight signs"])
            assert result[sign]["row"] == expected, (dtype, sign, result)
            assert result[sign]["others finite"], (dtype, sign, result)


def two_term_weight(name, n, k, one_sign):
    """Blocks of code 3 (code 0 at element (1, 5)) whose two terms have one sign or opposite signs: q4_1 with
    d = 0.5 and m = ±0.25, q4_k and q5_k with d = 0.5, every scale 2 and min 1, dmin = ∓0.25."""
    codes = np.full((n, k), 3)
    codes[1, 5] = 0
    if name == "q4_1":
        return fmt.pack_q4_1(codes, np.full((n, k // 64), 0.5), np.full((n, k // 64), 0.25 if one_sign else -0.25))
    pack = fmt.pack_q4_k if name == "q4_k" else fmt.pack_q5_k
    return pack(codes, np.full((n, k // 32), 2), np.full((n, k // 32), 1), np.full((n, k // 256), 0.5),
                np.full((n, k // 256), -0.25 if one_sign else 0.25))


@pytest.mark.parametrize("one_sign", [True, False], ids=["terms of one sign", "terms of opposite signs"])
@pytest.mark.parametrize("route, name", sorted(TWO_TERM_ROUTES))
def test_two_terms_of_one_sign_keep_the_infinity(route, name, one_sign):
    assert_documents_say(INFINITE_INPUT_QUOTES)
    n, k = 4, 256
    packed = two_term_weight(name, n, k, one_sign)
    weight = fmt.dequantize(name, packed, n, k)[:, 5]
    assert (weight != 0).all()  # x·Wᵀ is ±∞ in every output
    x = torch.ones(4 if route == "few rows" else 1, k)
    x[0, 5] = -math.inf
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x.to("xpu"), packed.to("xpu"), fmt.QTYPE[name], 0).cpu()
    assert route_of_launches([entry["function"] for entry in xpu_host.launch_log() if entry["recorded"]]) == route
    expected = [value_class(-math.inf * w) if one_sign and code else "nan"
                for w, code in zip(weight.tolist(), [1, 0, 1, 1])]
    assert [value_class(v) for v in out[0].tolist()] == expected


# ---- the work-group limit: which calls are refused, which adapt

WORK_GROUP_QUOTES = [
    ("README.md", "`XPU_HOST_MAX_WORK_GROUP_SIZE`: the largest work-group, 1 to 4096 (default 1024); only the fused "
                  "norms adapt to a smaller one, and below 256 a call whose kernel needs more raises `RuntimeError`."),
    ("docs/operators.md", "Only `fused_layer_norm` and `fused_rms_norm` adapt: they size their work-groups from it "
                          "(the largest power of two not above it) and serve any limit, declining the rows "
                          "[Norms](#norms) names. Every other kernel's work-group has the size its operator, GPU kind "
                          "and shapes give it, and a call whose kernel needs a larger one than the limit is refused "
                          "before any of its tensors is written, with a `RuntimeError` of one line: \"Work-group size "
                          "256 exceeds the device's maximum work-group size 64.\" (`get_moe_indexes` launches no "
                          "kernel)."),
    ("docs/operators.md", "On GPU kind 0 these need more than 64 work-items: the q8_1 quantiser (256) that one row of "
                          "q2_k, iq2_xxs and iq1_s, `forward_qk` and the iq2_xxs forms of `forward_qkv`, "
                          "`forward_qkv_bias` and `mlp_forward_xpu` run first; the expansion of two or more rows of "
                          "nf3, q5_0 and q5_1 (256); and `dequant` of the 64-element formats, the many-row expansions "
                          "through it (the route table's whole weight by `dequant`) and q4_0's tiles, whose "
                          "work-groups hold L work-items, L the largest power of two up to 256 whose L·V divides K, V "
                          "being 4 for q4_0, q4_1, nf4 and fp4 and 2 for q8_0, fp8_e4m3 and fp8_e5m2"),
    ("docs/operators.md", "Every other work-group holds at most 64 work-items, so a limit of 64 refuses only these "
                          "calls, and a limit of 256 or more none."),
]
LIMIT = 64
FOUR_BIT = ("q4_0", "q4_1", "nf4", "fp4")
ONE_BYTE = ("q8_0", "fp8_e4m3", "fp8_e5m2")


def expansion_work_group(name, k):
    """L of the page's rule on GPU kind 0: the largest power of two up to 256 whose L·V divides K."""
    v = 4 if name in FOUR_BIT else 2
    size = 256
    while k % (size * v):
        size //= 2
    return size


def linear_call(name, rows, n, k, dtype=torch.float32, tiling_hint=0):
    return functools.partial(morvex.forward_new, xpu_zeros(rows, k, dtype=dtype), weight_of(name, n, k),
                             fmt.QTYPE[name], tiling_hint), []


def dequant_call(name, k):
    return functools.partial(morvex.dequant, xpu_zeros(1, k), weight_of(name, 4, k), fmt.QTYPE[name]), []


def iq2_xxs_fused_call(operator):
    """forward_qkv, forward_qkv_bias or mlp_forward_xpu over iq2_xxs weights of K = 256, and the caches it writes."""
    x, q, kv = xpu_zeros(1, 256), weight_of("iq2_xxs", 128, 256), weight_of("iq2_xxs", 64, 256)
    if operator == "mlp_forward_xpu":
        return functools.partial(morvex.mlp_forward_xpu, x, q, q, 1, 256, 128, 0, fmt.QTYPE["iq2_xxs"]), []
    caches = [cache_view(1, 1, 4, 64).fill_(1.0) for _ in range(2)]  # a write of the zero weights' rows shows
    biases = [xpu_zeros(128), xpu_zeros(64), xpu_zeros(64)] if operator == "forward_qkv_bias" else []
    arguments = [x, q, kv, weight_of("q2_k", 64, 256), *biases, xpu_zeros(1, dtype=torch.int64), *caches,
                 fmt.QTYPE["iq2_xxs"], fmt.QTYPE["q2_k"], 3, 64, 10000.0]
    return functools.partial(getattr(morvex, operator), *arguments), caches


def operator_call(operator):
    """OPERATORS' valid call of `operator`, and the tensors it writes."""
    builder, written = OPERATORS[operator]
    arguments = builder()
    return functools.partial(call_operator, operator, arguments), [arguments[name] for name in written]


# name -> (a function making the call and the tensors it writes, its largest work-group on GPU kind 0: the
# documented size above 64, or 64 for "at most 64")
WORK_GROUP_CASES = {
    **{f"one row of {name}": (functools.partial(linear_call, name, 1, 40, 256), 256) for name in Q8_1_FORMATS},
    **{f"{operator} of iq2_xxs": (functools.partial(iq2_xxs_fused_call, operator), 256)
       for operator in ("forward_qkv", "forward_qkv_bias", "mlp_forward_xpu")},
    **{f"{rows} rows of {name}": (functools.partial(linear_call, name, rows, 40, 128), 256)
       for name in ("nf3", "q5_0", "q5_1") for rows in (2, 70)},
    **{f"dequant {name} K={k}": (functools.partial(dequant_call, name, k), expansion_work_group(name, k))
       for name in FOUR_BIT + ONE_BYTE for k in (128, 256, 512, 1024)},
    "dequant iq2_xxs K=1024": (functools.partial(dequant_call, "iq2_xxs", 1024), 64),
    "70 rows of nf4 K=1024": (functools.partial(linear_call, "nf4", 70, 40, 1024), 256),
    "70 rows of fp8_e4m3 K=256": (functools.partial(linear_call, "fp8_e4m3", 70, 40, 256), 128),
    "70 bfloat16 rows of q4_0 K=512": (functools.partial(linear_call, "q4_0", 70, 40, 512, torch.bfloat16), 128),
    "70 float64 rows of q8_0 K=128": (functools.partial(linear_call, "q8_0", 70, 40, 128, torch.float64), 64),
    "70 float32 rows of q4_0 K=1024 in fp16": (functools.partial(linear_call, "q4_0", 70, 40, 1024), 64),
    **{f"tiles of q4_0 K={k}": (functools.partial(linear_call, "q4_0", 24, 40, k, torch.float32, 256),
                                expansion_work_group("q4_0", k)) for k in (256, 1024)},
    **{f"70 rows of {name}": (functools.partial(linear_call, name, 70, 40, 1024), 64)
       for name in ("q2_k", "q4_k", "q5_k", "q6_k", "iq2_xxs", "iq1_s")},
    "4 rows of q4_1": (functools.partial(linear_call, "q4_1", 4, 40, 1024), 64),
    "batch path of q4_0": (functools.partial(linear_call, "q4_0", 4, 64, 1024), 64),
    "matrix engine of q8_0": (functools.partial(linear_call, "q8_0", 4, 48, 1088), 64),
    **{f"{operator} (its valid call)": (functools.partial(operator_call, operator), 256 if operator == "forward_qk"
                                         else 64) for operator in OPERATORS},
}
TILED = {"TILE_THRESHOLD": "16", "TILE_SIZE": "16", "KOTA_LLM_LOW_MEM": "1"}


def work_group_outcome(name):
    """WORK_GROUP_CASES[name] called: its largest work-group, the error it raised (type and message) and whether
    the tensors it writes kept their values."""
    call, written = WORK_GROUP_CASES[name][0]()
    kept = [tensor.clone() for tensor in written]
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    error = message = ""
    try:
        with_environment(TILED if name.startswith("tiles") else {}, call)
        xpu_host.synchronize()
    except RuntimeError as raised:
        error, message = type(raised).__name__, str(raised)
    largest = max([math.prod(entry["local_range"]) for entry in xpu_host.launch_log()], default=0)
    unchanged = all(torch.equal(tensor.cpu(), before.cpu()) for tensor, before in zip(written, kept))
    return {"largest": largest, "error": error, "message": message, "unchanged": unchanged}


def test_work_group_cases_cover_both_outcomes():
    sizes = [size for _, size in WORK_GROUP_CASES.values()]
    assert {size > LIMIT for size in sizes} == {True, False} and {128, 256} <= set(sizes)
    assert set(PARAMETERS) <= {name.split()[0] for name in WORK_GROUP_CASES}


def test_calls_needing_a_larger_work_group_are_refused_and_the_fused_norms_adapt(gpu_kind_worker, kind_workers):
    assert_documents_say(WORK_GROUP_QUOTES)
    cases = {name: Call(work_group_outcome, name) for name in WORK_GROUP_CASES}
    default = kind_workers(0).run(cases)
    limited = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": readme_device_names()[0],
                               "XPU_HOST_MAX_WORK_GROUP_SIZE": str(LIMIT)})
    assert limited.startup["imported"], limited.startup
    at_limit = limited.run(cases)
    wrong = {}
    for name, (_, size) in WORK_GROUP_CASES.items():
        served, outcome = default[name].get("result"), at_limit[name].get("result")
        if served is None or outcome is None or served["error"]:
            wrong[name] = (default[name], at_limit[name])
        elif not (served["largest"] == size if size > LIMIT else 0 <= served["largest"] <= LIMIT):
            wrong[name] = ("launched", served["largest"], "documented", size)
        elif size > LIMIT and (outcome["error"], outcome["message"], outcome["unchanged"]) != (
                "RuntimeError", f"Work-group size {size} exceeds the device's maximum work-group size {LIMIT}.", True):
            wrong[name] = ("refused as", outcome)
        elif size <= LIMIT and (outcome["error"] or outcome["largest"] != served["largest"]):
            wrong[name] = ("served as", outcome)
    assert not wrong, wrong
    # A limit of 256 refuses none of them.
    roomy = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": readme_device_names()[0], "XPU_HOST_MAX_WORK_GROUP_SIZE": "256"})
    refused = {name: outcome for name, outcome in roomy.run(cases).items() if outcome.get("result", {}).get("error", 1)}
    assert not refused, refused
    # The fused norms: rows their default work-groups of 256 and 1024 serve are served at the limit, within
    # float32's rounding, or declined, as the norms section says of rows longer than the kernel holds.
    norms = limited.run({str(n): Call(norm_served, "float32", n, 0, LIMIT) for n in (256, 4096)})
    assert all(d <= NORM_TOLERANCE["float32"] for d in norms["256"]["result"].values()), norms
    assert set(norms["4096"]["result"].values()) == {"declined"}, norms
    at_default = kind_workers(0).run({"norms": Call(norm_launches, [256, 4096])})["norms"]
    assert at_default == {"result": [256, 1024]}, at_default


def norm_launches(lengths):
    """The work-group of fused_layer_norm of float32 rows of each length."""
    sizes = []
    for n in lengths:
        xpu_host.synchronize()
        xpu_host.clear_launch_log()
        morvex.fused_layer_norm(xpu_zeros(2, n), (n,), None, None, 1e-5)
        xpu_host.synchronize()
        sizes.append(max(math.prod(entry["local_range"]) for entry in xpu_host.launch_log()))
    return sizes


# ---- thread counts: the host runtime's changes no bit, torch's reaches the routes of at::linear

THREAD_QUOTES = [
    ("README.md", "`XPU_HOST_THREADS` changes no bit of any result, NaN payloads included; `forward_new`'s many-row "
                  "routes that call `at::linear` give, at each torch thread count, the bits `F.linear` gives at that "
                  "count, which some of the CPU's BLAS kernels change with the count and others do not"),
    ("docs/operators.md", "`XPU_HOST_THREADS` changes no bit of any operator's results, NaN payloads included: a "
                          "work-group computes the same values on whichever thread runs it."),
    ("docs/operators.md", "where both operands of a float32 or float64 sum or product are NaN, the order of the "
                          "operands in the code that runs them decides which NaN survives: so the row kernels, which "
                          "take two groups of one input row through one loop, pair an even group with the next only "
                          "and start each run at an even group, and `bmm`'s range form, whose register tiles start "
                          "where a run starts, keeps the running sum's NaN in each sum and the element of `A`'s in "
                          "each product."),
    ("docs/operators.md", "`forward_new`'s routes that multiply an expanded "
                          "weight with `at::linear` (more rows and the tiles of [route 3](#forward_new)) run that "
                          "product on torch's CPU threads: at each thread count (`torch.set_num_threads`, "
                          "`OMP_NUM_THREADS`) their result is, bit for bit, `F.linear` on the CPU at the same count "
                          "over the expanded weight (for the formats `dequant` serves, the weight it returns in the "
                          "route's value type), float16 and bfloat16 widened to float and the result rounded once. "
                          "Whether those bits change with the count depends on the matrix kernels the BLAS library "
                          "picks for the CPU: some change them, others do not. No other route or operator changes a "
                          "bit with torch's thread count."),
]
# (GPU kind, work-group loops) of the runs of tools/digest.py's table compared across XPU_HOST_THREADS.
DIGEST_CONFIGURATIONS = [(0, True), (0, False), (1, True)]
# The digest table's calls of forward_new's routes that multiply with at::linear.
AT_LINEAR_CALL = re.compile(r"forward_new \S+ \S+ rows=\d+ \d+x\d+ (whole-weight|tiled) ")


def digest_lines(kind, loops, torch_threads):
    """tools/digest.py's table run in this process with torch on `torch_threads` threads: one line per output
    (the call, the output and its digest) and per call (its kernels), and the table's exit status."""
    found = importlib.util.spec_from_file_location("digest", os.path.join(ROOT, "tools", "digest.py"))
    digest = importlib.util.module_from_spec(found)
    found.loader.exec_module(digest)
    digest.THREADS = torch_threads
    threads = torch.get_num_threads()
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            status = digest.child(kind, loops)
    finally:
        torch.set_num_threads(threads)
    return {"status": status, "lines": [line.split(" ", 1)[1] for line in printed.getvalue().splitlines()]}


def nan_bearing_bits():
    """The bit patterns of one float32 row of q4_0 over 301 rows of random bytes (its fp16 scales NaN or infinite
    among them) and of bmm's product, each of inputs with NaNs of random payloads: 151 work-groups of the row
    kernel's pairs, which 1, 3 and 8 threads split into runs of odd lengths, and bmm's tiles."""
    from linear_cases import nan_bearing, random_bytes
    row = morvex.forward_new(nan_bearing(11, 1, 4096).to("xpu"), random_bytes("q4_0", 301, 4096, 12).to("xpu"), 2, 0)
    product = torch.zeros(2, 64, 80, device="xpu")
    morvex.bmm(nan_bearing(13, 2, 64, 96).to("xpu"), nan_bearing(14, 2, 96, 80).to("xpu"), product)
    return [tensor.cpu().view(torch.int32).flatten().tolist() for tensor in (row, product)]


@pytest.mark.parametrize("kind, loops", DIGEST_CONFIGURATIONS,
                         ids=[f"kind{kind} {'loops' if on else 'work-items'}" for kind, on in DIGEST_CONFIGURATIONS])
def test_the_host_thread_count_changes_no_bit(gpu_kind_worker, kind, loops):
    assert_documents_say(THREAD_QUOTES)
    runs, nan_runs = {}, {}
    for threads in (1, 3, 8):
        worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": readme_device_names()[kind], "XPU_HOST_THREADS": str(threads),
                                  "XPU_HOST_WORK_GROUP_LOOPS": str(int(loops))})
        assert worker.startup["imported"], worker.startup
        outcome = worker.run({"table": Call(digest_lines, kind, loops, 4), "nans": Call(nan_bearing_bits)})
        assert outcome["table"].get("result", {}).get("status") == 0, outcome
        runs[threads], nan_runs[threads] = outcome["table"]["result"]["lines"], outcome["nans"]["result"]
    assert len(runs[1]) > 1000
    # NaNs in every output, whose bits must stay at every thread count.
    assert all(sum(bits & 0x7F800000 == 0x7F800000 and bits & 0x7FFFFF != 0 for bits in output) > 20
               for output in nan_runs[1])
    for threads in (3, 8):
        assert runs[threads] == runs[1], [(a, b) for a, b in zip(runs[1], runs[threads]) if a != b][:5]
        assert nan_runs[threads] == nan_runs[1], threads


@pytest.mark.blas
def test_only_the_routes_of_at_linear_follow_torchs_thread_count(gpu_kind_worker):
    assert_documents_say(THREAD_QUOTES)
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": readme_device_names()[0], "XPU_HOST_THREADS": "4"})
    assert worker.startup["imported"], worker.startup
    runs = []
    for threads in (1, 8):
        outcome = worker.run({"table": Call(digest_lines, 0, True, threads)})["table"]
        assert outcome.get("result", {}).get("status") == 0, outcome
        runs.append(outcome["result"]["lines"])
    changed = [b for a, b in zip(*runs) if a != b]
    assert len(runs[0]) == len(runs[1]) and all(AT_LINEAR_CALL.match(line) for line in changed), changed



# ---- NaN payloads: the same in every build and form but where two NaNs meet in a float operation

NAN_PAYLOAD_QUOTES = [
    ("README.md", "slower there but never different ([figures of the baseline build](docs/performance.md#the-x86-64-"
                  "baseline-build)), but for the sign and payload of a NaN where two NaNs meet in a float32 or "
                  "float64 operation"),
    ("docs/operators.md", "`XPU_HOST_WORK_GROUP_LOOPS=0` runs the kernels with work-group forms (the linear kernels, "
                          "attention, the norms, rotary embedding, the time shift) work-item by work-item on fibers, "
                          "as on a device, and `bmm` element by element: the same results, slower, NaN payloads aside "
                          "as the next item says."),
    ("docs/operators.md", "Every build, from the x86-64 baseline to AVX-512, and both settings of "
                          "`XPU_HOST_WORK_GROUP_LOOPS` give the same bits, with one exception: where both operands of "
                          "a float32 or float64 sum or product are NaN, the NaN that survives is the one the compiler "
                          "made the instruction's first operand"),
    ("docs/operators.md", "Such a result is NaN at the same positions in every build and form, every other bit equal, "
                          "but its NaNs' signs and payloads may differ: those of `forward_new` with float32 or float64 "
                          "input on the one-row, few-row and matrix-engine routes"),
    ("docs/operators.md", "Every other result keeps its NaNs' bits in every build and form: `bmm` (in both forms each "
                          "sum keeps the running sum's NaN and each product the element of `A`'s)"),
    ("docs/operators.md", "`tools/digest.py` holds the NaN-bearing results of its table to this: whole where the bits "
                          "are kept, with their NaNs made one elsewhere."),
    ("docs/operators.md", "Within one build, `rms_norm`, `rotary_two_inplaced`, `rwkv_linear_attention_v4` and "
                          "`rwkv_linear_attention_v5` keep their NaNs' bits in both settings of "
                          "`XPU_HOST_WORK_GROUP_LOOPS` too: their work-group forms run the work-items' operations in the "
                          "work-items' order."),
]
# The operators whose NaNs' bits the two forms of one build keep though builds may differ in them.
SAME_FORMS_NAN_BITS = ("rms_norm ", "rotary_two_inplaced ", "rwkv_linear_attention_")


@pytest.mark.parametrize("kind", [0, 1], ids=["kind0", "kind1"])
def test_the_work_items_keep_the_nan_payloads_the_docs_say(gpu_kind_worker, kind):
    """tools/digest.py's table, its NaN-bearing calls among them, with the work-group forms and without: the same
    lines where the digest keeps the NaNs' bits (NAN_PAYLOADS_KEPT) and the same NaN-blind digests everywhere; the
    whole digests of some float32 results differ (the matrix engine's on kind 1), not those of rms_norm, the RWKV
    recurrences and rotary_two_inplaced."""
    assert_documents_say(NAN_PAYLOAD_QUOTES)
    found = importlib.util.spec_from_file_location("digest", os.path.join(ROOT, "tools", "digest.py"))
    digest = importlib.util.module_from_spec(found)
    found.loader.exec_module(digest)
    runs = {}
    for loops in (True, False):
        worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": readme_device_names()[kind],
                                  "XPU_HOST_WORK_GROUP_LOOPS": str(int(loops))})
        assert worker.startup["imported"], worker.startup
        outcome = worker.run({"table": Call(digest_lines, kind, loops, 4)})["table"]
        assert outcome.get("result", {}).get("status") == 0, outcome
        runs[loops] = outcome["result"]["lines"]
    assert len(runs[True]) == len(runs[False]) and sum("nan-blind" in line for line in runs[True]) > 1000
    printed = [(a, b) for a, b in zip(runs[True], runs[False]) if digest.printed(f"kind{kind} {a}")]
    assert [pair for pair in printed if pair[0] != pair[1]] == []
    differing = [a for a, b in zip(runs[True], runs[False]) if a != b]
    assert [line for line in differing if line.startswith(SAME_FORMS_NAN_BITS)] == []
    route = "xmx" if kind == 1 else "float32 rows=1 301x4096 one-row"
    assert any(line.startswith("forward_new") and route in line for line in differing), differing[:5]

FP16_EXPANSIONS = {"q4_0", "q4_1", "q8_0", "fp4", "fp8_e5m2"}  # their whole weight in fp16 for float32 rows too
AT_LINEAR_CASES = [(name, dtype_name, False) for name in DEQUANT_SERVED for dtype_name in FLOATING] + \
    [("q4_0", dtype_name, True) for dtype_name in FLOATING]


def at_linear_outcome(name, dtype_name, tiled):
    """forward_new of 70 rows (24 rows in tiles of 16 weight rows) and F.linear on the CPU over dequant's weight
    in the route's value type (a tile at a time), at torch's thread count as the worker started and at 3
    threads: the thread counts, whether the two are equal bit for bit at each and the route the launches show."""
    dtype = FLOATING[dtype_name]
    k = 512 if name == "iq2_xxs" else 320
    rows, n = (24, 40) if tiled else (70, 40)
    packed = fmt.random_weight(name, n, k, seed=1).to("xpu")
    x = torch.randn(rows, k, generator=torch.Generator().manual_seed(2), dtype=torch.float64).to(dtype)
    fp16_values = name in FP16_EXPANSIONS and dtype_name in ("float32", "float16") and not tiled
    dense = morvex.dequant(xpu_zeros(1, k, dtype=torch.float16 if fp16_values else dtype), packed,
                           fmt.QTYPE[name]).cpu()
    wide = torch.float64 if dtype == torch.float64 else torch.float32
    tiles = [(s, min(s + 16, n)) for s in range(0, n, 16)] if tiled else [(0, n)]
    started, outcome = torch.get_num_threads(), {"counts": [], "equal": [], "routes": []}
    try:
        for count in (started, 3):
            torch.set_num_threads(count)
            xpu_host.synchronize()
            xpu_host.clear_launch_log()
            out = with_environment(TILED if tiled else {},
                                   lambda: morvex.forward_new(x.to("xpu"), packed, fmt.QTYPE[name], 256)).cpu()
            functions = [entry["function"] for entry in xpu_host.launch_log() if entry["recorded"]]
            reference = torch.cat([torch.nn.functional.linear(x.to(wide), dense[first:last].to(wide))
                                   for first, last in tiles], dim=1).to(dtype)
            outcome["counts"].append(torch.get_num_threads())
            outcome["equal"].append(torch.equal(out, reference))
            outcome["routes"].append(route_of_launches(functions))
    finally:
        torch.set_num_threads(started)
    return outcome


@pytest.mark.blas
def test_the_routes_of_at_linear_give_f_linear_at_torchs_thread_count(gpu_kind_worker):
    assert_documents_say(THREAD_QUOTES)
    cases = {repr(case): Call(at_linear_outcome, *case) for case in AT_LINEAR_CASES}
    # Whether F.linear's bits differ between the counts depends on the CPU's BLAS kernels: the routes are held
    # to F.linear at each count, whichever it gives.
    for threads in (1, 8):  # torch's count from OMP_NUM_THREADS, then set to 3
        worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": readme_device_names()[0], "OMP_NUM_THREADS": str(threads)})
        assert worker.startup["imported"], worker.startup
        for (name, dtype_name, tiled), outcome in zip(AT_LINEAR_CASES, worker.run(cases).values()):
            route = "tiles" if tiled else "many rows"
            assert outcome.get("result", {}).get("equal") == [True, True], (name, dtype_name, tiled, outcome)
            assert outcome["result"]["counts"] == [threads, 3] and outcome["result"]["routes"] == [route] * 2, outcome


# ---- the rotary operators: outputs resized, the in-place key of a longer cache

ROTARY_QUOTES = [
    ("README.md", "The `apply_rotary_embedding_half_*` operators resize a four-dimensional output of another shape "
                  "instead, as torch's `out=` arguments are resized: an output that is a view into a larger buffer "
                  "then has that buffer written beyond the view"),
    ("docs/operators.md", "A four-dimensional output of another shape than its input (the cached form's: of its "
                          "input's rank and head size) is resized to the input's shape, as torch's `out=` arguments "
                          "are; one of another rank, an empty `[0]` too, is refused. The resized output is laid out "
                          "from its storage offset with strides that follow the input's (and the caches') order, "
                          "row-major for a row-major input; it must share no storage with another tensor of the call. "
                          "An output that is a view into a larger buffer then has that buffer written beyond the "
                          "view. A `[1, 2, 2, 64]` "
                          "view `buffer[:, :, :2]` of a `[1, 2, 8, 64]` buffer, given for a `[1, 2, 3, 64]` input, "
                          "becomes a `[1, 2, 3, 64]` tensor over the buffer's first 384 elements: positions 0 to 5 of "
                          "the buffer's head 0 are written, and its head 1 is not."),
]


def rotate_half(x, angles):
    """Rotate-half rotation of the last dimension of x by angles [..., head_dim / 2], in float64."""
    half = x.shape[-1] // 2
    x1, x2 = x[..., :half].double(), x[..., half:].double()
    cos, sin = angles.cos(), angles.sin()
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)


def rotary_into_view(operator, x, positions, view):
    """Rotates x [1, 2, 3, 64] at `positions` into `view` with the operator, by the base 10000."""
    key, key_out = torch.randn(1, 1, 3, 64).to("xpu"), torch.empty(1, 1, 3, 64, device="xpu")
    if operator == "apply_rotary_embedding_half_q_and_k":
        morvex.apply_rotary_embedding_half_q_and_k(x, key, positions, view, key_out, 10000.0)
    elif operator == "apply_rotary_embedding_half_q_or_k":
        morvex.apply_rotary_embedding_half_q_or_k(x, positions, view, False)
    else:
        angles = (positions.cpu()[0, :, None].double() * 10000.0 ** (-2 * torch.arange(32).double() / 64)).float()
        sin_cache = torch.cat([angles.sin()] * 2, dim=-1)[None, None].to("xpu")
        cos_cache = torch.cat([angles.cos()] * 2, dim=-1)[None, None].to("xpu")
        morvex.apply_rotary_embedding_half_q_and_k_cache_freq(x, key, sin_cache, cos_cache, view, key_out)


@pytest.mark.parametrize("operator", ["apply_rotary_embedding_half_q_and_k", "apply_rotary_embedding_half_q_or_k",
                                      "apply_rotary_embedding_half_q_and_k_cache_freq"])
def test_rotary_outputs_of_another_shape_are_resized_over_their_buffer(operator):
    assert_documents_say(ROTARY_QUOTES)
    x = torch.randn(1, 2, 3, 64)
    positions = torch.tensor([[0, 5, 9]])
    buffer = torch.zeros(1, 2, 8, 64, device="xpu")
    view = buffer[:, :, :2]
    rotary_into_view(operator, x.to("xpu"), positions.to("xpu"), view)
    assert view.shape == (1, 2, 3, 64) and view.is_contiguous() and view.data_ptr() == buffer.data_ptr()
    angles = positions[0, :, None].double() * 10000.0 ** (-2 * torch.arange(32).double() / 64)
    written = buffer.cpu().reshape(-1)
    assert torch.allclose(written[:384].double(), rotate_half(x, angles).reshape(-1), atol=1e-4)
    assert not written[384:].any()
    assert buffer.cpu()[0, 0, :6].abs().sum(-1).all() and not buffer.cpu()[0, 1].any()


# (operator, shape of the output given for x [1, 2, 3, 64], the refusal's first line or None where it is resized):
# four-dimensional outputs are resized, those of another rank refused, and the cached form keeps the head size.
ROTARY_OUTPUT_CASES = [
    (operator, shape, None if len(shape) == 4 else "The dimensions of all tensor should be 4")
    for operator in ("apply_rotary_embedding_half_q_and_k", "apply_rotary_embedding_half_q_or_k")
    for shape in [(0,), (2, 3, 64), (1, 1, 2, 3, 64), (0, 0, 0, 0), (1, 2, 3, 32), (2, 2, 3, 64)]
] + [("apply_rotary_embedding_half_q_and_k_cache_freq", shape, first) for shape, first in [
    ((0,), "The dimensions of all tensor should be equal"), ((2, 3, 64), "The dimensions of all tensor should be equal"),
    ((1, 2, 3, 32), "The problem size of all tensor should be equal"), ((1, 1, 1, 64), None), ((2, 2, 3, 64), None)]]


@pytest.mark.parametrize("operator, shape, first", ROTARY_OUTPUT_CASES,
                         ids=[f"{operator[len('apply_rotary_embedding_half_'):]} {list(shape)}"
                              for operator, shape, _ in ROTARY_OUTPUT_CASES])
def test_rotary_outputs_are_resized_only_at_the_inputs_rank(operator, shape, first):
    assert_documents_say(ROTARY_QUOTES)
    x = torch.randn(1, 2, 3, 64)
    positions = torch.tensor([[0, 5, 9]])
    out = xpu_zeros(*shape)
    if first is not None:
        with pytest.raises(RuntimeError) as raised:
            rotary_into_view(operator, x.to("xpu"), positions.to("xpu"), out)
        assert str(raised.value).splitlines()[0] == first and tuple(out.shape) == shape
        return
    rotary_into_view(operator, x.to("xpu"), positions.to("xpu"), out)
    angles = positions[0, :, None].double() * 10000.0 ** (-2 * torch.arange(32).double() / 64)
    assert out.shape == (1, 2, 3, 64)
    assert torch.allclose(out.cpu().double(), rotate_half(x, angles), atol=1e-4)


IN_PLACE_KEY_QUOTE = (
    "docs/operators.md",
    "The key may hold more batches and positions than the query (a longer cache): only its first `bsz` batches and "
    "first `seq_len` positions, the query's, are rotated, position s of batch b by `position_ids[b, s]`, and its "
    "other rows keep their values.")


@pytest.mark.parametrize("operator", ["rotary_half_inplaced", "rotary_two_inplaced"])
def test_in_place_rotary_rotates_the_querys_positions_of_a_longer_key(operator):
    assert_documents_say([IN_PLACE_KEY_QUOTE])
    query, key = torch.randn(1, 2, 3, 64), torch.randn(2, 1, 5, 64)
    positions = torch.tensor([[4, 7, 9, 11, 13]])                      # longer than the query's positions too
    inv_freq = 1.0 / 10000 ** (torch.arange(32).float() / 32)
    query_xpu, key_xpu = query.to("xpu"), key.to("xpu")
    getattr(morvex, operator)(inv_freq.to("xpu"), positions.to("xpu"), query_xpu, key_xpu)

    def rotated(x, p):
        angles = p[:, None].double() * inv_freq.double()
        if operator == "rotary_half_inplaced":
            return rotate_half(x, angles)
        pairs = x.double().reshape(*x.shape[:-1], 32, 2)   # every-two: elements 2i and 2i + 1
        x1, x2 = pairs[..., 0], pairs[..., 1]
        return torch.stack([x1 * angles.cos() - x2 * angles.sin(), x2 * angles.cos() + x1 * angles.sin()],
                           dim=-1).reshape(x.shape)
    key_after = key_xpu.cpu()
    assert torch.allclose(query_xpu.cpu().double(), rotated(query, positions[0, :3]), atol=1e-4)
    assert torch.allclose(key_after[0, 0, :3].double(), rotated(key[0, 0, :3], positions[0, :3]), atol=1e-4)
    assert torch.equal(key_after[0, 0, 3:], key[0, 0, 3:]) and torch.equal(key_after[1], key[1])


# ---- how the rotary operators read position_ids

POSITION_IDS_QUOTES = [
    ("docs/operators.md", "Row b of `position_ids` is read at b times its stride(0) and only its first `seq_len` "
                          "entries, so a longer row serves, as do more rows; a 1-D `position_ids` serves when `bsz` "
                          "is 1."),
    ("docs/operators.md", "`position_ids` is `[bsz or more, seq_len]`: a 1-D one, or one whose rows are shorter or "
                          "longer than `seq_len`, is refused."),
]


def int64_xpu(values):
    return torch.tensor(values, dtype=torch.int64, device="xpu")


# name -> position ids for a query of 3 positions: rows of 1, 2, 3 and 4, 5, 6 (or the first alone) laid out so.
POSITION_FORMS = {
    "rows of seq_len": lambda: int64_xpu([[1, 2, 3], [4, 5, 6]]),
    "longer rows": lambda: int64_xpu([[1, 2, 3, 9, 9], [4, 5, 6, 9, 9]]),
    "shorter rows": lambda: int64_xpu([[1, 2], [4, 5]]),
    "rows 5 apart": lambda: int64_xpu([1, 2, 3, 9, 9, 4, 5, 6]).as_strided((2, 3), (5, 1)),
    "more rows": lambda: int64_xpu([[1, 2, 3], [4, 5, 6], [9, 9, 9]]),
    "1-D": lambda: int64_xpu([1, 2, 3]),
    "1-D, longer": lambda: int64_xpu([1, 2, 3, 9]),
}


def rotated_by(operator, x, positions):
    """x (a CPU tensor [bsz, 2, 3, 64]) rotated by the operator at `positions`; the in-place forms with inv_freq of
    the base 10000 and the key of x's first head."""
    x = x.to("xpu")
    if operator in ("rotary_half_inplaced", "rotary_two_inplaced"):
        key = x[:, :1].clone()
        getattr(morvex, operator)((1.0 / 10000 ** (torch.arange(32).float() / 32)).to("xpu"), positions, x, key)
        return x.cpu()
    out = torch.empty_like(x)
    if operator == "apply_rotary_embedding_half_q_or_k":
        morvex.apply_rotary_embedding_half_q_or_k(x, positions, out, False)
    else:
        key = x[:, :1].clone()
        morvex.apply_rotary_embedding_half_q_and_k(x, key, positions, out, torch.empty_like(key), 10000.0)
    return out.cpu()


IN_PLACE = ["rotary_half_inplaced", "rotary_two_inplaced"]
BY_POSITION_IDS = ["apply_rotary_embedding_half_q_and_k", "apply_rotary_embedding_half_q_or_k"]
# (operator, form, bsz, what the call gives: "as rows of seq_len" or the refusal's first line)
POSITION_IDS_CASES = [(operator, form, bsz, "as rows of seq_len") for operator in IN_PLACE for form, bsz in [
    ("longer rows", 2), ("rows 5 apart", 2), ("more rows", 2), ("1-D", 1), ("1-D, longer", 1)]] + [
    ("rotary_half_inplaced", "1-D", 2, "position_ids must be 2-D [bsz, seq_len] (1-D only when bsz is 1), got a 1-D "
                                       "tensor for 2 batches"),
    ("rotary_half_inplaced", "shorter rows", 2, "position_ids of shape [2, 2] must cover 2 batches of 3 positions"),
] + [(operator, form, bsz, outcome) for operator in BY_POSITION_IDS for form, bsz, outcome in [
    ("rows 5 apart", 2, "as rows of seq_len"), ("more rows", 2, "as rows of seq_len"),
    ("1-D", 1, "The dimensions of position_ids should be 2"),
    ("longer rows", 2, "position_ids of shape [2, 5] must hold 3 positions for each of 2 batches"),
    ("shorter rows", 2, "position_ids of shape [2, 2] must hold 3 positions for each of 2 batches")]]


@pytest.mark.parametrize("operator, form, bsz, outcome", POSITION_IDS_CASES,
                         ids=[f"{operator} {form} bsz {bsz}" for operator, form, bsz, _ in POSITION_IDS_CASES])
def test_rotary_operators_read_position_ids_as_the_page_says(operator, form, bsz, outcome):
    assert_documents_say(POSITION_IDS_QUOTES)
    x = torch.randn(bsz, 2, 3, 64, generator=torch.Generator().manual_seed(bsz))
    if outcome != "as rows of seq_len":
        with pytest.raises(RuntimeError) as raised:
            rotated_by(operator, x, POSITION_FORMS[form]())
        assert str(raised.value).splitlines()[0] == outcome
        return
    expected = rotated_by(operator, x, POSITION_FORMS["rows of seq_len"]()[:bsz].contiguous())
    assert torch.equal(rotated_by(operator, x, POSITION_FORMS[form]()), expected)
    assert not torch.equal(expected, x)


FORWARD_QKV_POSITION_QUOTE = (
    "docs/operators.md",
    "Only that first element is read, whatever the length: a tensor of every position so far (`torch.arange(step + "
    "1)`) gives position 0's rotation; pass the token's own (`torch.tensor([step])`).")


def test_forward_qkv_reads_the_first_position_id_alone():
    assert_documents_say([FORWARD_QKV_POSITION_QUOTE])
    codes = np.random.default_rng(6).integers(0, 256, 64 * 32, dtype=np.uint8)
    x, weight = torch.randn(1, 64).to("xpu"), xpu_bytes(codes, np.full(64, 0.0625, dtype=np.float16))

    def query_at(position_ids):
        caches = [xpu_zeros(1, 1, 5, 64)[:, :, :3] for _ in range(2)]
        return morvex.forward_qkv(x, weight, weight, weight, position_ids, *caches, 2, 2, 3, 64)[0].cpu()
    history = query_at(torch.arange(4, device="xpu"))                  # every position up to step 3
    assert torch.equal(history, query_at(int64_xpu([0])))
    assert not torch.equal(history, query_at(int64_xpu([3])))
    assert torch.equal(query_at(int64_xpu([3, 0, 1])), query_at(int64_xpu([3])))


# ---- no autograd graph

AUTOGRAD_QUOTES = [
    ("README.md", "No operator records an autograd graph or a tangent: results never require grad nor carry a "
                  "tangent, whatever the inputs (the fused projections' caches are views of the caches passed); in "
                  "grad mode a call refuses to write a tensor that requires grad (call it under `torch.no_grad()`), "
                  "and in every mode one that is a dual tensor; a call moves the version of each tensor it writes, "
                  "so that a backward that saved one raises PyTorch's in-place error"),
    ("docs/operators.md", "No operator records an autograd graph or a tangent: results never require grad and carry "
                          "no forward-mode tangent, inputs that require grad or are dual tensors included and on "
                          "every route (`forward_new`'s routes that multiply an expanded weight with `at::linear` "
                          "too), but for the caches the fused projections return under no_grad, views of the caches "
                          "passed that require grad as those do, and that autograd refuses where they do (PyTorch's "
                          "error for a view made under no_grad whose base was then written in place)."),
    ("docs/operators.md", "Each call that writes a tensor it was given moves that tensor's `_version` by one once it "
                          "has written, as PyTorch's in-place and `out=` operators do, so that a backward that saved "
                          "the tensor raises PyTorch's error (\"one of the variables needed for gradient computation "
                          "has been modified by an inplace operation\"); a refused call moves none"),
]
# The operators the rules name as writers, with the parameters they write (the entry checks' table says which
# tensors each call writes).
WRITERS_QUOTE = ("docs/operators.md", "The operators that write are `forward_qkv`, `forward_qkv_bias` and `forward_qk` "
                                      "(their caches), the three `apply_rotary_embedding_half_*` (their outputs), "
                                      "`rotary_half_inplaced` and `rotary_two_inplaced` (query and key), `bmm` (C), "
                                      "`quantize_key_value` and `dequantize_key_value` (key_output and value_output), "
                                      "`rwkv_linear_attention_v4` (num_state, den_state, max_state) and "
                                      "`rwkv_linear_attention_v5` (state).")
WRITERS = {"forward_qkv": ["cache_k", "cache_v"], "forward_qkv_bias": ["cache_k", "cache_v"], "forward_qk": ["cache_k"],
           "apply_rotary_embedding_half_q_and_k": ["query_out", "key_out"],
           "apply_rotary_embedding_half_q_or_k": ["out"],
           "apply_rotary_embedding_half_q_and_k_cache_freq": ["query_out", "key_out"],
           "rotary_half_inplaced": ["query", "key"], "rotary_two_inplaced": ["query", "key"], "bmm": ["C"],
           "quantize_key_value": ["key_output", "value_output"], "dequantize_key_value": ["key_output", "value_output"],
           "rwkv_linear_attention_v4": ["num_state", "den_state", "max_state"],
           "rwkv_linear_attention_v5": ["state"]}


def grad_leaf(*shape):
    return torch.randn(*shape).to("xpu").requires_grad_()


# name -> the call of an operator on inputs that require grad, returning its results: forward_new on its one-row,
# few-row, batch, matrix-engine and whole-weight routes.
AUTOGRAD_CALLS = {
    "forward_new whole weight": lambda: [morvex.forward_new(grad_leaf(24, 256), weight_of("q4_0", 40, 256), 2, 0)],
    "forward_new one row": lambda: [morvex.forward_new(grad_leaf(1, 256), weight_of("q4_0", 64, 256), 2, 0)],
    "forward_new few rows": lambda: [morvex.forward_new(grad_leaf(3, 256), weight_of("q4_1", 40, 256), 3, 0)],
    "forward_new batch": lambda: [morvex.forward_new(grad_leaf(3, 256), weight_of("q4_0", 64, 256), 2, 0)],
    "forward_new matrix engine": lambda: [morvex.forward_new(grad_leaf(3, 256), weight_of("fp8_e4m3", 16, 256), 15,
                                                             0)],
    "dequant": lambda: [morvex.dequant(grad_leaf(1, 64), q4_0_zeros(4), 2)],
    "mlp_forward_xpu": lambda: [morvex.mlp_forward_xpu(grad_leaf(1, 64), q4_0_zeros(4), q4_0_zeros(4), 1, 64, 4, 0,
                                                       2)],
    "forward_qkv query": lambda: morvex.forward_qkv(grad_leaf(1, 64), q4_0_zeros(64), q4_0_zeros(64), q4_0_zeros(64),
                                                    torch.tensor([1], device="xpu"), xpu_zeros(1, 1, 3, 64)[:, :, :2],
                                                    xpu_zeros(1, 1, 3, 64)[:, :, :2], 2, 2, 2, 64)[:1],
    "sdp": lambda: [morvex.sdp(grad_leaf(1, 1, 2, 64), grad_leaf(1, 1, 3, 64), grad_leaf(1, 1, 3, 64), None)],
    "sdp_causal": lambda: [morvex.sdp_causal(*[grad_leaf(1, 1, 3, 64) for _ in range(3)])],
    "fused_layer_norm": lambda: [morvex.fused_layer_norm(grad_leaf(2, 64), (64,), grad_leaf(64), grad_leaf(64), 1e-5)],
    "fused_rms_norm": lambda: [morvex.fused_rms_norm(grad_leaf(2, 64), (64,), grad_leaf(64), None, 1e-5)],
    "rms_norm": lambda: [morvex.rms_norm(grad_leaf(64), grad_leaf(2, 64), 1e-5)],
    "rwkv_time_shift": lambda: [morvex.rwkv_time_shift(grad_leaf(1, 2, 64), grad_leaf(1, 2, 64), grad_leaf(3, 1, 64))],
    "bmm": lambda: [morvex.bmm(grad_leaf(2, 3, 4), grad_leaf(2, 4, 5), xpu_zeros(2, 3, 5))],
    "apply_rotary_embedding_half_q_or_k": lambda: rotated_into(xpu_zeros(1, 1, 2, 64)),
}


def rotated_into(out):
    """[out] after apply_rotary_embedding_half_q_or_k has written the rotation of an input that requires grad."""
    morvex.apply_rotary_embedding_half_q_or_k(grad_leaf(1, 1, 2, 64), torch.tensor([[0, 1]], device="xpu"), out, False)
    return [out]


def dual_input(*shape):
    """A dual tensor on xpu of random primal and tangent (inside forward_ad.dual_level())."""
    return fwAD.make_dual(torch.randn(*shape).to("xpu"), torch.randn(*shape).to("xpu"))


# forward_new's routes (AUTOGRAD_CALLS) on a dual input.
DUAL_CALLS = {
    "whole weight": lambda: morvex.forward_new(dual_input(24, 256), weight_of("q4_0", 40, 256), 2, 0),
    "one row": lambda: morvex.forward_new(dual_input(1, 256), weight_of("q4_0", 64, 256), 2, 0),
    "few rows": lambda: morvex.forward_new(dual_input(3, 256), weight_of("q4_1", 40, 256), 3, 0),
    "batch": lambda: morvex.forward_new(dual_input(3, 256), weight_of("q4_0", 64, 256), 2, 0),
    "matrix engine": lambda: morvex.forward_new(dual_input(3, 256), weight_of("fp8_e4m3", 16, 256), 15, 0),
}


def test_no_operator_records_autograd():
    assert_documents_say(AUTOGRAD_QUOTES)
    for name, call in AUTOGRAD_CALLS.items():
        results = call()
        assert results and all(not r.requires_grad and r.grad_fn is None for r in results), name
    with fwAD.dual_level():
        for name, call in DUAL_CALLS.items():
            assert fwAD.unpack_dual(call()).tangent is None, name
    for operator in ("rotary_half_inplaced", "rotary_two_inplaced"):
        query, key = grad_leaf(1, 1, 2, 64), grad_leaf(1, 1, 2, 64)
        before = query.detach().cpu()
        with pytest.raises(RuntimeError, match=f"^{operator} has no derivative"):
            getattr(morvex, operator)(xpu_zeros(32) + 1, torch.tensor([[1, 2]], device="xpu"), query, key)
        assert torch.equal(query.detach().cpu(), before) and query._version == 0
        with torch.no_grad():
            getattr(morvex, operator)(xpu_zeros(32) + 1, torch.tensor([[1, 2]], device="xpu"), query, key)
        assert query.is_leaf and query.requires_grad and not torch.equal(query.detach().cpu(), before), operator
    # The fused projection's caches are views of the caches passed, requiring grad as those do, with no graph.
    buffer = xpu_zeros(1, 1, 3, 64).requires_grad_()
    with torch.no_grad():
        query, cache_k, cache_v = morvex.forward_qkv(
            xpu_zeros(1, 64), q4_0_zeros(64), q4_0_zeros(64), q4_0_zeros(64), torch.tensor([1], device="xpu"),
            buffer[:, :, :2], xpu_zeros(1, 1, 3, 64)[:, :, :2], 2, 2, 2, 64)
    assert cache_k.requires_grad and not cache_v.requires_grad and not query.requires_grad
    assert cache_k.data_ptr() == buffer.data_ptr() and buffer._version == 1 and cache_v.grad_fn is None
    with pytest.raises(RuntimeError, match="^A view was created in no_grad mode and its base or another view of its "
                                           "base has been modified inplace"):
        cache_k.grad_fn


UNTRACKED_WRITES_QUOTE = (
    "docs/operators.md",
    "with grad mode on, one that requires grad (a leaf, a view of one, one an operation made or a view of that) is "
    "refused by its parameter's name before anything is written, as PyTorch refuses such an `out=` tensor, since its "
    "gradient would pass through the call as if unwritten: \"bmm has no derivative: a tensor it writes must not "
    "require grad while grad mode is on\", then \"C must not require grad, got a 3-D Float tensor of shape [1, 2, 4] "
    "on xpu:0 that requires grad: call bmm under torch.no_grad(), or pass C.detach()\". Under `torch.no_grad()` and "
    "inference mode it is written, as PyTorch's in-place operators write one there. One that is a dual tensor is "
    "refused in every mode, since it would keep its old tangent: \"bmm has no forward derivative: a tensor it writes "
    "must not be a dual tensor\", then \"C must have no tangent, got a 3-D Float tensor of shape [1, 2, 4] on xpu:0 "
    "with a tangent: pass torch.autograd.forward_ad.unpack_dual(C).primal\".")


def test_a_written_tensor_that_autograd_tracks_is_refused_before_it_is_written():
    assert_documents_say([UNTRACKED_WRITES_QUOTE])
    a, b = torch.ones(1, 2, 3, device="xpu"), torch.ones(1, 3, 4, device="xpu")
    tracked = {"leaf": lambda: xpu_zeros(1, 2, 4).requires_grad_(),
               "view of a leaf": lambda: xpu_zeros(2, 2, 4).requires_grad_()[:1],
               "made by an operation": lambda: xpu_zeros(1, 2, 4).requires_grad_() * 1,
               "view of one made": lambda: (xpu_zeros(2, 2, 4).requires_grad_() * 1)[1:]}
    for kind, make in tracked.items():
        c = make()
        with pytest.raises(RuntimeError) as refused:
            morvex.bmm(a, b, c)
        assert str(refused.value).splitlines() == [
            "bmm has no derivative: a tensor it writes must not require grad while grad mode is on",
            "C must not require grad, got a 3-D Float tensor of shape [1, 2, 4] on xpu:0 that requires grad: call bmm "
            "under torch.no_grad(), or pass C.detach()"], kind
        assert not c.detach().cpu().any() and c._version == 0, kind
        for mode in (torch.no_grad, torch.inference_mode):
            c = make()
            with mode():
                morvex.bmm(a, b, c)
            assert torch.equal(c.detach().cpu(), torch.full((1, 2, 4), 3.0)), kind
    for mode in (contextlib.nullcontext, torch.no_grad):
        with fwAD.dual_level(), mode():
            c = fwAD.make_dual(xpu_zeros(1, 2, 4), torch.ones(1, 2, 4, device="xpu"))
            with pytest.raises(RuntimeError) as refused:
                morvex.bmm(a, b, c)
            assert str(refused.value).splitlines() == [
                "bmm has no forward derivative: a tensor it writes must not be a dual tensor",
                "C must have no tangent, got a 3-D Float tensor of shape [1, 2, 4] on xpu:0 with a tangent: pass "
                "torch.autograd.forward_ad.unpack_dual(C).primal"]
            assert not fwAD.unpack_dual(c).primal.cpu().any()


def test_the_writers_the_rules_name_move_the_versions_of_what_they_write():
    assert_documents_say([WRITERS_QUOTE])
    assert WRITERS == {operator: written for operator, (_, written) in OPERATORS.items() if written}
    for operator, (build, written) in OPERATORS.items():
        arguments = build()
        tensors = {name: value for name, value in arguments.items() if isinstance(value, torch.Tensor)}
        before = {name: tensor._version for name, tensor in tensors.items()}
        call_operator(operator, arguments)
        assert {name for name, tensor in tensors.items() if tensor._version != before[name]} == set(written), operator
    # The activation a backward saved, rotated in place under no_grad: the backward is refused.
    q = torch.randn(1, 1, 2, 64).to("xpu").requires_grad_()
    h = q * 1.0
    y = (h * h).sum()
    with torch.no_grad():
        morvex.rotary_half_inplaced(xpu_zeros(32) + 1, torch.tensor([[1, 2]], device="xpu"), h, xpu_zeros(1, 1, 2, 64))
    assert h._version == 1
    with pytest.raises(RuntimeError, match="one of the variables needed for gradient computation has been modified by "
                                           "an inplace operation"):
        y.backward()


# ---- memory running out on the runtime's threads

# The README's memory sentences: what the give-back reaches and what it does not, each phrase with the kinds of
# allocation memory_limits.REACHED names for it (test_xpu_memory.py shows each granted under a fill of the cache or
# refused there).
GIVE_BACK_QUOTE = ("README.md", "when the system refuses, on any thread, an XPU allocation, a CPU tensor of PyTorch's "
                                "operators, C++ `new`, the host runtime's own memory or the CPU copy of an XPU tensor "
                                "that `torch.save` and pickling write. It cannot where PyTorch takes its default CPU "
                                "allocator directly (storages made from Python, their `clone()` and `resize_()`, "
                                "`copy.deepcopy` of a CPU tensor, `torch.load` of a legacy-format file and "
                                "`pickle.loads` of a tensor, the resize of a CPU tensor made before `import morvex`), "
                                "where PyTorch maps memory itself (`torch.from_file(shared=False)`, `share_memory_()`), "
                                "nor outside PyTorch")
GIVEN_BACK_TO = {
    "a CPU tensor of PyTorch's operators": ["8 MiB CPU tensor", "resize_ of a tensor made after the import",
                                            "storage.resize_() of a tensor's storage", "torch.load",
                                            "torch.load of an XPU tensor's file"],
    "C++ `new`": ["300,000 views", "C++ lists"],
    "the CPU copy of an XPU tensor that `torch.save` and pickling write": [
        "torch.save of an XPU tensor to a file", "torch.save of an XPU tensor to a file, legacy format",
        "pickle.dumps(XPU tensor)", "the legacy format's read into an XPU storage", "copy.deepcopy(XPU tensor)"],
}
NOT_GIVEN_BACK_TO = {
    "storages made from Python": ["torch.UntypedStorage(n)", "typed storage"],
    "their `clone()` and `resize_()`": ["storage.clone()", "storage.resize_()"],
    "`copy.deepcopy` of a CPU tensor": ["copy.deepcopy(tensor)"],
    "`torch.load` of a legacy-format file": ["torch.load of the legacy format",
                                             "torch.load of an XPU tensor's file, legacy format"],
    "`pickle.loads` of a tensor": ["pickle.loads of an XPU tensor"],
    "the resize of a CPU tensor made before `import morvex`": ["resize_ of a tensor made before the import"],
    "`torch.from_file(shared=False)`": ["torch.from_file(shared=False)"],
    "`share_memory_()`": ["share_memory_()"],
}


def test_the_readme_names_what_the_give_back_reaches_and_what_it_does_not():
    assert_documents_say([GIVE_BACK_QUOTE])
    for phrases in (GIVEN_BACK_TO, NOT_GIVEN_BACK_TO):
        assert all(phrase in GIVE_BACK_QUOTE[1] for phrase in phrases)
    named = {kind: reached for reached, phrases in ((True, GIVEN_BACK_TO), (False, NOT_GIVEN_BACK_TO))
             for kinds in phrases.values() for kind in kinds}
    assert named == memory_limits.REACHED


OUT_RESIZE_QUOTE = ("docs/operators.md", "A resize the memory cannot serve leaves the tensor as it was, its sizes, "
                                          "strides, storage and elements, on every path that resizes an `out=` tensor: "
                                          "`torch.add(x, 1, out=out)` with `x` of 32 MiB and `out = torch.empty(0, "
                                          "device=\"xpu\")`, under an address-space limit 16 MiB above what the process "
                                          "holds, raises `OutOfMemoryError` with the XPU allocator's text and leaves "
                                          "`out` of shape `[0]`, and the same call with the memory there gives the "
                                          "CPU's values.")


def test_an_out_tensor_whose_resize_is_refused_is_left_as_it_was(gpu_kind_worker):
    assert_documents_say([OUT_RESIZE_QUOTE])
    worker = gpu_kind_worker(dict(memory_limits.SETTINGS, MORVEX_TEST_CASE="docs out resize"))
    got = worker.run({"case": Call(memory_limits.add_into_an_empty_out_under_limit)})["case"]["result"]
    assert got["raised"] == "OutOfMemoryError" and got["first"] == ["XPU out of memory: cannot allocate 33554432 "
                                                                    "bytes on xpu:0"], got
    assert got["kept"] == [[0], 0] and got["after"], got


FALLBACK_WHOLE_QUOTE = ("docs/operators.md", "A call the memory refuses writes none of the tensors it was given: the "
                        "kernels make their results and resize their `out=` tensors before they write, and those that "
                        "write first (`native_batch_norm`'s running statistics in training, `index_reduce`) have the "
                        "values they write copied beforehand and put back, so that `torch.frexp(x, out=(m, e))` with "
                        "`m` of `x`'s shape and `e` empty, or `F.batch_norm(x, running_mean, running_var, "
                        "training=True)`, either returns the CPU's result or raises `OutOfMemoryError` with `m`, `e` "
                        "and the running statistics as they were.")
FALLBACK_WHOLE_CASES = ["frexp, the mantissa written in place and the exponent resized", "batch_norm in training",
                        "index_reduce_, written before its counts are made"]


IMPORT_QUOTE = ("docs/operators.md", "Memory running out as the libraries load makes `import morvex` raise "
                "`ImportError` or `MemoryError`, never end the process")


def test_an_import_without_the_memory_is_an_import_or_memory_error():
    # test_import_memory.py sweeps the headrooms where the libraries load; here the ends of the range.
    assert_documents_say([IMPORT_QUOTE])
    assert [memory_limits.import_outcome(headroom) for headroom in (0, 64 * memory_limits.MIB)] == [
        "ImportError", "imported"]


RESERVE_QUOTE = ("docs/operators.md", "A later call with results maps the reserve again before it reads its "
                 "arguments, the XPU cache giving its blocks back where the system refuses the mapping (as for every "
                 "other allocation)")


def test_the_results_reserve_is_mapped_from_the_cache(gpu_kind_worker):
    assert_documents_say([RESERVE_QUOTE])
    worker = gpu_kind_worker(dict(memory_limits.SETTINGS, XPU_HOST_CHECKED="0", MORVEX_TEST_CASE="docs reserve"))
    got = worker.run({"case": Call(whole_calls.reserve_mapped_from_a_full_cache)})["case"]
    assert got.get("result") == {"raised": None, "right": True, "cache given back": True}, got


def test_a_refused_fallback_call_writes_none_of_its_tensors(gpu_kind_worker):
    assert_documents_say([FALLBACK_WHOLE_QUOTE])
    worker = gpu_kind_worker(dict(memory_limits.SETTINGS, MORVEX_TEST_CASE="docs fallback whole"))
    got = worker.run({name: Call(memory_limits.refused_fallback_calls, name)
                      for name in FALLBACK_WHOLE_CASES})
    assert all(answer.get("result") == {"faults": [], "refused some": True, "returned some": True}
               for answer in got.values()), got


WORKER_MEMORY_QUOTE = ("README.md", "Memory running out during a launch, on any of its threads, is a MemoryError and "
                                    "the next call runs")


def in_a_new_interpreter(module, function, *arguments, **settings):
    """The finished process of a new interpreter that runs `function(*arguments)` of the tests' module `module`, on
    four host threads and four of torch's unless the settings say otherwise."""
    environment = dict(os.environ, **{"XPU_HOST_THREADS": "4", "OMP_NUM_THREADS": "4", **settings})
    environment["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(__file__)),
                                                 environment.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", f"import {module}; {module}.{function}(*{arguments!r})"],
                          env=environment, capture_output=True, text=True, timeout=600)


FIRST_TEAM_QUOTES = [
    ("docs/operators.md", "Python threads whose first calls come at once start their teams one after another, each "
                          "once the room for its stacks is had; the check and the start are not one step"),
    ("docs/operators.md", "It does so for a team that torch's own parallel work starts on a thread before the call's "
                          "first launch, which the host cannot check: a first call whose entry runs torch's parallel "
                          "work first (`rms_norm` on bfloat16 input, whose float copy of it runs on torch's threads) "
                          "under the limit ends the process where torch runs on more than one thread and the copy "
                          "has its memory"),
]


def test_threads_first_teams_under_the_limit_are_as_the_page_says(gpu_kind_worker):
    assert_documents_say(FIRST_TEAM_QUOTES)
    settings = {"XPU_HOST_THREADS": "4", "OMP_NUM_THREADS": "1", "MORVEX_TEST_CASE": "docs first teams"}
    answer = gpu_kind_worker(settings).run({"case": Call(memory_limits.first_calls_at_once, "fused_layer_norm", 32)})
    got = answer["case"]["result"]
    assert all(first == "" or first.startswith("MemoryError: ") for first in got["outcomes"]) and got["after"], got
    # The copy has its memory (outside checked mode, a freed block): on one of torch's threads it starts no team, and
    # the host's check refuses the launch's; on four, torch's team ends the process.
    for torch_threads, status, said in (("1", 0, "MemoryError: Cannot start the 3 worker threads"),
                                        ("4", 1, "libgomp: Thread creation failed")):
        ran = in_a_new_interpreter("memory_limits", "first_call_after_torchs_copy", 32, OMP_NUM_THREADS=torch_threads,
                                   XPU_HOST_CHECKED="0")
        assert (ran.returncode, said in ran.stdout + ran.stderr) == (status, True), (torch_threads, ran.stderr)


FORK_DURING_PRODUCTS_QUOTES = [
    ("docs/operators.md", "A fork waits for PyTorch's operators that run their CPU kernels on xpu tensors on other "
                          "threads (the matrix products among them) to end"),
]


def test_a_fork_waits_for_products_as_the_page_says():
    """The child of a fork made while another thread's product on xpu runs finds the product whole."""
    assert_documents_say(FORK_DURING_PRODUCTS_QUOTES)
    ran = in_a_new_interpreter("test_xpu_process", "fork_during_a_product", 2048, XPU_HOST_THREADS="3",
                               OMP_NUM_THREADS="3")
    assert (ran.returncode, json.loads(ran.stdout)) == (0, [0, True]), ran.stdout + ran.stderr


FORK_QUOTES = [
    ("README.md", "A child forked through Python after the import runs torch on one thread, as DataLoader's workers "
                  "do"),
    ("README.md", "one backward in the parent makes every backward in a child forked after it raise RuntimeError "
                  "(\"Unable to handle autograd's threading in combination with fork-based multiprocessing.\"), as "
                  "PyTorch's autograd does with CUDA: start such processes with the spawn method"),
    ("docs/operators.md", "where the fork goes through Python (`os.fork`, multiprocessing's fork method) the host "
                          "sets torch's threads to one in the child before it runs anything, whatever thread forked"),
    ("docs/operators.md", "torch's own parallel work starts one on any thread, where `XPU_HOST_THREADS` is 1 too (a "
                          "host-to-xpu copy of 4M floats, PyTorch's operators on xpu tensors of that size)"),
    ("docs/operators.md", "every backward in a child forked after it, on CPU tensors as on xpu ones, raises "
                          "RuntimeError (\"Unable to handle autograd's threading in combination with fork-based "
                          "multiprocessing.\")"),
    ("docs/operators.md", "So it is on every other thread of the child, the autograd engine's among them: the "
                          "child's `OMP_NUM_THREADS` is 1 (in `os.environ`, and so in the programs it starts), and "
                          "where the parent set torch's count (`torch.set_num_threads`) the host sets it to one too"),
]


def forked_in_a_new_interpreter(function, *arguments, **settings):
    """What forked_children's function prints when a new interpreter with the settings runs it."""
    ran = in_a_new_interpreter("forked_children", function, *arguments, **settings)
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout)


# (the work before the fork, XPU_HOST_THREADS): the cases where no team of the host's is on the forking thread.
FORK_QUOTE_CASES = [("a host-to-xpu copy", "1"), ("PyTorch's operators on xpu", "4")]


def test_forks_are_as_the_pages_say():
    assert_documents_say(FORK_QUOTES)
    for work, threads in FORK_QUOTE_CASES:
        reports = forked_in_a_new_interpreter("fork_after_the_import", work, XPU_HOST_THREADS=threads)
        assert reports.pop("parent") == {"threads": 4, "right": True}
        assert reports == {fork: {"threads": 1, "right": True} for fork in ("main thread", "multiprocessing",
                                                                           "new thread")}, (work, reports)
    refused = {device: "Unable to handle autograd's threading in combination with fork-based multiprocessing."
               for device in ("cpu", "xpu")}
    assert forked_in_a_new_interpreter("backward_after_a_fork", "morvex", "cpu") == {"os.fork": refused,
                                                                                     "DataLoader": refused}
    for parent_threads in (0, 3):
        assert forked_in_a_new_interpreter("threads_in_a_child", parent_threads) == {
            "new thread": 1, "xpu backward": 1, "same gradients": True, "OMP_NUM_THREADS": "1"}, parent_threads


BACKWARD_BEFORE_THE_IMPORT_QUOTES = [
    ("README.md", "xpu backwards run after a backward made before `import morvex` too: the import starts the autograd "
                  "engine's threads for xpu then"),
    ("docs/operators.md", "where the first backward ran before `import morvex`, the import starts xpu's threads "
                          "itself, so that xpu backwards run after it, and children forked after the import refuse "
                          "every backward as above"),
]


def test_a_backward_before_the_import_is_as_the_pages_say():
    assert_documents_say(BACKWARD_BEFORE_THE_IMPORT_QUOTES)
    ran = in_a_new_interpreter("test_xpu_process", "backward_before_the_import", True, XPU_HOST_DEVICE_COUNT="2")
    assert ran.returncode == 0, ran.stderr
    report = json.loads(ran.stdout)
    assert report.pop("child") == "Unable to handle autograd's threading in combination with fork-based " \
                                  "multiprocessing.", report
    assert report == {**{f"xpu:{index} {how}": [f"xpu:{index}", [4.0] * 3] for index in range(2)
                         for how in ("backward", "autograd.grad")},
                      **{f"xpu:{index} threads": 1 for index in range(2)}}, report


WHOLE_OR_NOTHING_QUOTES = [
    ("README.md", "a call that raises it has written none of the tensors it was given"),
    ("docs/operators.md", "A call that runs out of memory raises before it writes any tensor it was given"),
    ("docs/operators.md", "a reserve of host memory kept for them is given back and they are made again")]


def test_a_call_out_of_memory_writes_none_of_the_tensors_it_was_given(gpu_kind_worker):
    """A fused projection's first launch, its allocations of the host's, then of the interpreter's, refused one by
    one: none writes a cache, and those that return give the results of a call without refusals."""
    assert_documents_say(WHOLE_OR_NOTHING_QUOTES)
    steppers = (("host", whole_calls.stepped_refusals), ("interpreter", whole_calls.python_stepped_refusals))
    for case, stepped in steppers:
        settings = dict(memory_limits.SETTINGS, MORVEX_TEST_CASE=f"docs whole or nothing {case}")
        answer = gpu_kind_worker(settings).run({"case": Call(stepped, "forward_qkv")})["case"]
        got = answer["result"]
        assert got["faults"] == [] and got["refused"] + len(got["absorbed"]) > 0 and got["right"], (case, got)


def test_memory_running_out_on_a_worker_thread_is_a_memory_error(gpu_kind_worker):
    assert_documents_say([WORKER_MEMORY_QUOTE])
    settings = {"XPU_HOST_THREADS": "8", "OMP_NUM_THREADS": "1", "XPU_HOST_CHECKED": "0",
                "MORVEX_TEST_CASE": "docs"}
    answer = gpu_kind_worker(settings).run({"case": Call(memory_limits.launch_under_limit, "sdp", 16, False)})["case"]
    assert answer["result"]["outcome"] == "" or answer["result"]["outcome"].startswith("MemoryError: "), answer
    assert answer["result"]["after"]


# ---- eps as the norms take it

NORM_EPS_QUOTE = ("docs/operators.md", "`eps` is taken as the float32 nearest the float given, whatever the element "
                                       "type, since the statistics are floats: a float16 or bfloat16 input does not "
                                       "round it to its own type, so an eps of 1e-12 (BERT-style layer norms) keeps a "
                                       "row of zeros or a constant row at 0, or at the bias")


@pytest.mark.parametrize("dtype_name", ["float16", "bfloat16"])
def test_the_norms_take_eps_as_a_float(dtype_name):
    assert_documents_say([NORM_EPS_QUOTE])
    dtype = FLOATING[dtype_name]
    bias = torch.randn(64).to(dtype)
    for row in (torch.zeros(2, 64, dtype=dtype), torch.full((2, 64), 3.0, dtype=dtype)):
        layer = morvex.fused_layer_norm(row.to("xpu"), (64,), None, bias.to("xpu"), 1e-12).cpu()
        assert torch.equal(layer, bias.expand(2, 64)), layer
    zeros = torch.zeros(2, 64, dtype=dtype, device="xpu")
    assert torch.equal(morvex.fused_rms_norm(zeros, (64,), None, None, 1e-12).cpu(), torch.zeros(2, 64, dtype=dtype))
    assert torch.equal(morvex.rms_norm(torch.ones(64, dtype=dtype, device="xpu"), zeros, 1e-12).cpu(),
                       torch.zeros(2, 64, dtype=dtype))
    # Rows of ±2^-13 (mean square 2^-26) with eps 1e-8: 1e-8 in float32, not 0 as in float16.
    x = torch.full((1, 64), 2.0 ** -13, dtype=dtype)
    x[:, 1::2] *= -1
    expected = 2.0 ** -13 / (2.0 ** -26 + float(torch.tensor(1e-8, dtype=torch.float32))) ** 0.5
    got = morvex.fused_rms_norm(x.to("xpu"), (64,), None, None, 1e-8).cpu().double()[0, 0].item()
    assert abs(got - expected) <= 2 ** -7 * expected


# ---- the fused norms' bias

NORM_BIAS_QUOTE = ("docs/operators.md", "`weight` and `bias` optional, the bias added after the scaling by the "
                                        "weight: `(x − mean(x))·rsqrt(var(x) + eps)·weight + bias` and "
                                        "`x·rsqrt(mean(x²) + eps)·weight + bias`.")


@pytest.mark.parametrize("dtype_name, tolerance", [("float64", 1e-12), ("float32", 1e-5)])
def test_fused_norms_add_the_bias_after_the_weight(dtype_name, tolerance):
    assert_documents_say([NORM_BIAS_QUOTE])
    dtype = FLOATING[dtype_name]
    x, weight, bias = torch.randn(4, 64, dtype=dtype), torch.randn(64, dtype=dtype), torch.randn(64, dtype=dtype)
    x64, w64, b64 = x.double(), weight.double(), bias.double()
    centred = x64 - x64.mean(-1, keepdim=True)
    scaled = {"layer": centred * torch.rsqrt(centred.pow(2).mean(-1, keepdim=True) + 1e-5),
              "rms": x64 * torch.rsqrt(x64.pow(2).mean(-1, keepdim=True) + 1e-5)}
    for norm, operator in [("layer", morvex.fused_layer_norm), ("rms", morvex.fused_rms_norm)]:
        out = operator(x.to("xpu"), (64,), weight.to("xpu"), bias.to("xpu"), 1e-5).cpu().double()
        assert torch.allclose(out, scaled[norm] * w64 + b64, atol=tolerance), norm
        assert not torch.allclose(out, (scaled[norm] + b64) * w64, atol=0.1), norm   # the other order is far off


# ---- the tiling variables as read

TILING_QUOTES = [
    ("README.md", "These three are read as decimal integers, anything after the digits ignored (`12abc` is 12), and "
                  "a negative `TILE_SIZE` v as 2⁶⁴ − |v| rows ("),
    ("docs/operators.md", "`TILE_THRESHOLD`, `TILE_SIZE` and (for q4_0) `KOTA_LLM_LOW_MEM` are read at the start of "
                          "every call of q4_0's, q8_0's and fp8_e5m2's own forward (route 3) as decimal integers: "
                          "leading white space and a sign are taken, the digits after them count and anything after "
                          "the digits is ignored (`12abc` is 12, `1st` turns `KOTA_LLM_LOW_MEM` on). `TILE_SIZE` is "
                          "read as an unsigned 64-bit number, so a negative value wraps around 2⁶⁴ (`-1` is "
                          "18446744073709551615 rows, one tile of the whole weight, and `-18446744073709551600` is "
                          "16); 0 is refused. A value without digits raises `ValueError`, one out of the 64-bit range "
                          "`IndexError`."),
]


def tiles_launched(name, tiling_hint, settings):
    """How many tile dequantisers forward_new launches for 24 float32 rows of 256 against 40 weight rows (0: the
    weight is expanded whole) with `settings` set, or the refusal's type and first line."""
    def call():
        x, weight = xpu_zeros(24, 256), weight_of(name, 40, 256)
        xpu_host.synchronize()
        xpu_host.clear_launch_log()
        try:
            morvex.forward_new(x, weight, fmt.QTYPE[name], tiling_hint)
        except (RuntimeError, ValueError, IndexError) as error:
            return [type(error).__name__, str(error).splitlines()[0]]
        xpu_host.synchronize()
        return len([entry for entry in xpu_host.launch_log()
                    if entry["function"].startswith("qlinear_xpu_tile_dequantize_kernel")])
    return with_environment(settings, call)


# (format, GPU kind, tiling hint, settings, tiles of 40 rows or the refusal): q8_0 tiles on GPU kind 1 when 40 is
# at least TILE_THRESHOLD, q4_0 with KOTA_LLM_LOW_MEM 1 when 40 is above it and the hint above 128. A negative
# TILE_SIZE -v is 2^64 - v rows: one tile down to -(2^64 - 40), 40 rows, two from 39 rows on.
TILING_CASES = [
    ("q8_0", 1, 0, {"TILE_THRESHOLD": "40abc", "TILE_SIZE": "16"}, 3),
    ("q8_0", 1, 0, {"TILE_THRESHOLD": " 41", "TILE_SIZE": "16"}, 0),
    ("q8_0", 1, 0, {"TILE_THRESHOLD": "+12 rows", "TILE_SIZE": "\t16 rows"}, 3),
    ("q8_0", 1, 0, {"TILE_THRESHOLD": "0", "TILE_SIZE": "-1"}, 1),
    ("q8_0", 1, 0, {"TILE_THRESHOLD": "0", "TILE_SIZE": "-18446744073709551600"}, 3),
    ("q8_0", 1, 0, {"TILE_THRESHOLD": "0", "TILE_SIZE": "-18446744073709551576"}, 1),
    ("q8_0", 1, 0, {"TILE_THRESHOLD": "0", "TILE_SIZE": "-18446744073709551577"}, 2),
    ("q8_0", 1, 0, {"TILE_THRESHOLD": "0", "TILE_SIZE": "0"}, ["RuntimeError", "TILE_SIZE must be at least 1, got 0"]),
    ("q8_0", 1, 0, {"TILE_THRESHOLD": "rows"}, ["ValueError", "invalid stoll argument"]),
    ("q8_0", 1, 0, {"TILE_SIZE": "18446744073709551616"}, ["IndexError", "stoull argument out of range"]),
    ("q4_0", 0, 256, {"TILE_THRESHOLD": "12abc", "TILE_SIZE": "16", "KOTA_LLM_LOW_MEM": "1st"}, 3),
    ("q4_0", 0, 256, {"TILE_THRESHOLD": "12", "TILE_SIZE": "16", "KOTA_LLM_LOW_MEM": "10"}, 0),
]


def test_tiling_variables_are_read_as_the_documents_say(kind_workers):
    assert_documents_say(TILING_QUOTES)
    cleared = {"TILE_THRESHOLD": "50000", "TILE_SIZE": "4096", "KOTA_LLM_LOW_MEM": "0", "VEMRA_LLM_XMX_DISABLED": "0"}
    wrong = {}
    for number, (name, kind, hint, settings, expected) in enumerate(TILING_CASES):
        outcome = kind_workers(kind).run({"case": Call(tiles_launched, name, hint, {**cleared, **settings})})["case"]
        if outcome != {"result": expected}:
            wrong[number] = outcome
    assert not wrong, wrong


# ---- batch_forward's gpu_kind

BATCH_KIND_QUOTE = (
    "docs/operators.md",
    "`gpu_kind` is the class whose kernels run, whatever the device presents: 0 the kernels of work-groups of 16, 4 "
    "the few-row kernels for up to 8 rows (beyond, those of work-groups of 32), and every other value, 1, 2, 3 and 5 "
    "and any other 32-bit int (negative ones too), the kernels of work-groups of 32.")


def batch_kernels(gpu_kinds, rows):
    """For each gpu_kind argument: the kernel batch_forward launches for `rows` random rows of 256 against a random
    q4_0 weight of 64 rows, its work-group size, and its outputs against the oracle's two fp16 orders."""
    packed = fmt.random_weight("q4_0", 64, 256, seed=rows)
    x = torch.randn(rows, 256, generator=torch.Generator().manual_seed(rows))
    w16 = fmt.dequantize("q4_0", packed, 64, 256, out_dtype=torch.float16)
    orders = {"generic": batch_order.generic(x, w16), "few-row": batch_order.few_row(x, w16)}
    found = {}
    for gpu_kind in gpu_kinds:
        xpu_host.synchronize()
        xpu_host.clear_launch_log()
        out = morvex.batch_forward(x.to("xpu"), packed.to("xpu"), rows, 256, 64, 2, gpu_kind).cpu().double().numpy()
        xpu_host.synchronize()
        (entry,) = [e for e in xpu_host.launch_log() if e["function"].startswith("vector_forward_kernel")]
        found[str(gpu_kind)] = [entry["function"], entry["local_range"][0],
                                [order for order, values in orders.items() if np.array_equal(out, values)]]
    return found


OTHER_GPU_KINDS = [1, 2, 3, 5, 6, 7, 100, -1, -2 ** 31, 2 ** 31 - 1]


@pytest.mark.parametrize("presented", [0, 3])
def test_batch_forward_runs_the_kernels_of_its_gpu_kind(kind_workers, presented):
    assert_documents_say([BATCH_KIND_QUOTE])
    generic_32 = ["vector_forward_kernel_q4_0", 32, ["generic"]]
    for rows, expected in [(3, {"0": ["vector_forward_kernel_q4_0", 16, ["generic"]],
                                "4": ["vector_forward_kernel_q4_0_mtl", 8, ["few-row"]],
                                **{str(kind): generic_32 for kind in OTHER_GPU_KINDS}}),
                           (9, {"4": generic_32})]:
        outcome = kind_workers(presented).run({"case": Call(batch_kernels, [int(k) for k in expected], rows)})["case"]
        assert outcome == {"result": expected}, (rows, outcome)


# ---- torch operators with host tensors beside XPU ones

MIXED_QUOTES = [
    ("README.md", "Many operators of the CPU fallback take host tensors beside XPU ones, where element-wise "
                  "operators and matrix products refuse them"),
    ("docs/operators.md", "PyTorch's operators on XPU tensors run their CPU kernels on the XPU memory through the CPU "
                          "fallback, which takes host tensors beside XPU ones. Two kinds of operator refuse them all "
                          "the same (\"Expected all tensors to be on the same device, but found at least two devices, "
                          "xpu:0 and cpu!\"): the element-wise operators in their plain and in-place forms (`a + b`, "
                          "`a * b`, `a == b`, `a.add_(b)`, `torch.clamp(a, min=b)`, `torch.lerp`), which PyTorch "
                          "checks before the fallback, and the matrix products the host layer computes itself (`mm`, "
                          "`addmm`, `bmm`, `baddbmm` and what is made of them: `a @ b` of matrices, `F.linear`, "
                          "`einsum`, `torch.tensordot`); the element-wise operators take a 0-dimensional host tensor, "
                          "as they take a number. The other operators take host tensors beside XPU ones, among "
                          "them `torch.where`, `torch.cat`, `torch.stack`, `index_select`, `gather`, `masked_fill`, "
                          "`index_put_`, indexing, `F.embedding`, `F.layer_norm` with host weights, `dot`, `addbmm`, "
                          "`mv`, `addmv` and the `out=` forms of the element-wise operators (`torch.add(a, b, "
                          "out=c)`). Their results go to the XPU device, except where an operator makes its result on "
                          "the device of an argument in host memory: `a.mv(v)`, `a @ v` and `torch.addmv(s, a, v)` "
                          "with a host vector `v` return host tensors."),
]


def mixed(call, a, b, v, index):
    """call(a, b, v, index) with a on the XPU and b, v and index in host memory, against the same call with every
    tensor in host memory: "refused", or the result's device and whether it equals the host call's."""
    try:
        result = call(a.to("xpu"), b, v, index)
    except RuntimeError as error:
        assert str(error).startswith("Expected all tensors to be on the same device, but found at least two "
                                     "devices"), error
        return "refused"
    expected = call(a, b, v, index)
    return [result.device.type, bool(torch.allclose(result.cpu().double(), expected.double(), atol=1e-6))]


# name -> (call(a, b, v, index) of XPU a [4, 4], host b [4, 4], host vector v [4] and host int64 index, outcome)
MIXED_CALLS = {
    "a + b": (lambda a, b, v, i: a + b, "refused"),
    "a * b": (lambda a, b, v, i: a * b, "refused"),
    "a == b": (lambda a, b, v, i: a == b, "refused"),
    "a.add_(b)": (lambda a, b, v, i: a.clone().add_(b), "refused"),
    "clamp": (lambda a, b, v, i: torch.clamp(a, min=b), "refused"),
    "lerp": (lambda a, b, v, i: torch.lerp(a, b, 0.5), "refused"),
    "a @ b": (lambda a, b, v, i: a @ b, "refused"),
    "mm": (lambda a, b, v, i: a.mm(b), "refused"),
    "addmm": (lambda a, b, v, i: torch.addmm(a, a, b), "refused"),
    "bmm": (lambda a, b, v, i: torch.bmm(a[None], b[None]), "refused"),
    "baddbmm": (lambda a, b, v, i: torch.baddbmm(a[None], a[None], b[None]), "refused"),
    "F.linear": (lambda a, b, v, i: torch.nn.functional.linear(a, b, v), "refused"),
    "einsum": (lambda a, b, v, i: torch.einsum("ij,jk->ik", a, b), "refused"),
    "tensordot": (lambda a, b, v, i: torch.tensordot(a, b, 1), "refused"),
    "a + 0-dimensional b": (lambda a, b, v, i: a + b[0, 0], ["xpu", True]),
    "where": (lambda a, b, v, i: torch.where(a > 0, a, b), ["xpu", True]),
    "cat": (lambda a, b, v, i: torch.cat([a, b]), ["xpu", True]),
    "stack": (lambda a, b, v, i: torch.stack([a, b]), ["xpu", True]),
    "index_select": (lambda a, b, v, i: a.index_select(0, i), ["xpu", True]),
    "gather": (lambda a, b, v, i: a.gather(0, i[:, None].expand(2, 4)), ["xpu", True]),
    "masked_fill": (lambda a, b, v, i: a.masked_fill(b > 0, 2.0), ["xpu", True]),
    "index_put_": (lambda a, b, v, i: a.clone().index_put_((i,), b[:2]), ["xpu", True]),
    "indexing": (lambda a, b, v, i: a[i], ["xpu", True]),
    "embedding": (lambda a, b, v, i: torch.nn.functional.embedding(i, a), ["xpu", True]),
    "layer_norm": (lambda a, b, v, i: torch.nn.functional.layer_norm(a, (4,), v, v), ["xpu", True]),
    "dot": (lambda a, b, v, i: a[0].dot(v), ["xpu", True]),
    "addbmm": (lambda a, b, v, i: torch.addbmm(a, a[None], b[None]), ["xpu", True]),
    "add out=": (lambda a, b, v, i: torch.add(a, b, out=torch.empty_like(a)), ["xpu", True]),
    "a.mv(v)": (lambda a, b, v, i: a.mv(v), ["cpu", True]),
    "a @ v": (lambda a, b, v, i: a @ v, ["cpu", True]),
    "addmv": (lambda a, b, v, i: torch.addmv(a[0], a, v), ["cpu", True]),
}


def test_the_fallback_takes_host_tensors_where_the_page_says():
    assert_documents_say(MIXED_QUOTES)
    a, b, v = torch.randn(4, 4), torch.randn(4, 4), torch.randn(4)
    index = torch.tensor([2, 0])
    outcomes = {name: mixed(call, a, b, v, index) for name, (call, _) in MIXED_CALLS.items()}
    assert outcomes == {name: expected for name, (_, expected) in MIXED_CALLS.items()}


FACTORY_QUOTES = [
    ("docs/operators.md", "so that `torch.kaiser_window(9, False, 5.0, device=\"xpu\")` has the CPU's bits in float32, "
                          "float64 and bfloat16, and in float16 the CPU's refusal (`\"kaiser_window_cpu\" not "
                          "implemented for 'Half'`)."),
    ("docs/operators.md", "it names CPU and CUDA tensors only, and refuses the `names=` of a factory on XPU (\"NYI: "
                          "named tensors only support CPU and CUDA tensors\")."),
]


def test_factories_on_xpu_are_as_the_page_says():
    assert_documents_say(FACTORY_QUOTES)
    for dtype in (torch.float32, torch.float64, torch.bfloat16):
        window = torch.kaiser_window(9, False, 5.0, dtype=dtype, device="xpu")
        assert window.device.type == "xpu"
        assert torch.equal(window.cpu(), torch.kaiser_window(9, False, 5.0, dtype=dtype))
    for device in ("cpu", "xpu"):
        with pytest.raises(RuntimeError, match="^\"kaiser_window_cpu\" not implemented for 'Half'$"):
            torch.kaiser_window(9, False, 5.0, dtype=torch.float16, device=device)
    with pytest.raises(RuntimeError, match="^NYI: named tensors only support CPU and CUDA tensors"):
        torch.zeros(2, 3, names=("rows", "cols"), device="xpu")


# ---- saving, pickling and multiprocessing queues

SAVING_QUOTES = [
    ("README.md", "`torch.save`, `torch.load` (any `map_location`: `\"xpu\"` loads a file saved on the CPU to the "
                  "device), pickling and `copy.deepcopy` take XPU tensors"),
    ("README.md", "XPU tensors on a `torch.multiprocessing` queue (they never arrive: put `tensor.cpu()`)"),
    ("docs/operators.md", "`map_location` is PyTorch's: `\"cpu\"`, `\"xpu\"` (the current device: device 0, and "
                          "`xpu:N` inside a backward on `xpu:N`, which PyTorch runs on its thread for that device, as "
                          "for CUDA's), `\"xpu:N\"`, a "
                          "`torch.device`, a dict from saved locations to others (`{\"xpu:1\": \"xpu:0\"}`, "
                          "`{\"cpu\": \"xpu:0\"}`), or a function of the storage, loaded to the CPU, and its "
                          "location; `torch.load(path, map_location=\"xpu\")` loads a file saved on the CPU to the "
                          "XPU device. A device that the process does not have is refused (\"Attempting to "
                          "deserialize object on XPU device 7 but xpu_host.device_count() is 1. Please use "
                          "torch.load with map_location to map your storages to an existing device.\")."),
    ("docs/operators.md", "`pickle.dumps` and `copy.deepcopy` of XPU tensors give XPU tensors back; pickling saves "
                          "each tensor's storage apart, so views pickled together share no storage once loaded, as on "
                          "the CPU. A `torch.multiprocessing` queue does not carry XPU tensors: `put` returns, the "
                          "queue's feeder thread prints the error (\"RuntimeError: _share_fd_: only available on "
                          "CPU\", or `_share_filename_` under the `file_system` sharing strategy) and the tensor never "
                          "arrives, while the items put after it do. Put `tensor.cpu()` instead, which arrives as a CPU "
                          "tensor in shared memory, and move it to `xpu` where it is taken."),
]


def test_saving_pickling_and_queues_are_as_the_pages_say(capfd):
    assert_documents_say(SAVING_QUOTES)
    saved = io.BytesIO()
    torch.save({"w": torch.arange(4.0)}, saved)
    saved.seek(0)
    loaded = torch.load(saved, map_location="xpu")["w"]
    assert loaded.device == torch.device("xpu", 0) and loaded.cpu().tolist() == [0.0, 1.0, 2.0, 3.0]
    saved.seek(0)
    with pytest.raises(RuntimeError) as refused:
        torch.load(saved, map_location="xpu:7")
    assert str(refused.value) == ("Attempting to deserialize object on XPU device 7 but xpu_host.device_count() is 1. "
                                  "Please use torch.load with map_location to map your storages to an existing "
                                  "device.")

    base = torch.arange(6.0, device="xpu")
    for copied in (pickle.loads(pickle.dumps([base, base[2:]])), copy.deepcopy([base, base[2:]])):
        assert [tensor.device for tensor in copied] == [torch.device("xpu", 0)] * 2
        assert torch.equal(copied[1].cpu(), base[2:].cpu())
    pickled = pickle.loads(pickle.dumps([base, base[2:]]))
    assert pickled[0].storage().data_ptr() != pickled[1].storage().data_ptr()
    on_cpu = pickle.loads(pickle.dumps([base.cpu(), base.cpu()[2:]]))
    assert on_cpu[0].storage().data_ptr() != on_cpu[1].storage().data_ptr()

    queue = torch.multiprocessing.Queue()
    try:
        assert queue.put(base) is None
        queue.put(base.cpu())
        arrived = queue.get()  # the feeder thread has dealt with the XPU tensor before it sends the next item
    finally:
        queue.close()
        queue.join_thread()
    assert arrived.device == torch.device("cpu") and arrived.is_shared() and arrived.tolist() == base.cpu().tolist()
    assert arrived.to("xpu").device == torch.device("xpu", 0)
    assert "RuntimeError: _share_fd_: only available on CPU" in capfd.readouterr().err


NOT_STARTED_QUOTE = ("docs/operators.md", "Where the runtime did not start, every XPU location is refused with the "
                                           "runtime's own error, as `torch.empty(1, device=\"xpu\")` gives it (\"the XPU "
                                           "runtime did not start: XPU_HOST_THREADS must be a whole number from 1 to "
                                           "1024, got \"0\"\").")


def test_a_load_where_the_runtime_did_not_start_gives_its_error(gpu_kind_worker, tmp_path):
    assert_documents_say([NOT_STARTED_QUOTE])
    saved = str(tmp_path / "saved.pt")
    torch.save(torch.arange(3.0, device="xpu"), saved)
    # (test_xpu_serialization.py shows torch.empty's error to be the same)
    outcomes = gpu_kind_worker({"XPU_HOST_THREADS": "0"}).run({
        "load": Call(device_module_calls.load, saved), "load to xpu:0": Call(device_module_calls.load, saved, "xpu:0")})
    quoted = 'the XPU runtime did not start: XPU_HOST_THREADS must be a whole number from 1 to 1024, got "0"'
    assert set(map(str, outcomes.values())) == {str({"error": "RuntimeError", "message": quoted})}


NO_MODULE_QUOTE = ("README.md", "A process that has not imported morvex loads a file of XPU tensors with "
                                 "`map_location=\"cpu\"` only; without it, `torch.load` raises \"don't know how to "
                                 "restore data location of torch.storage.UntypedStorage (tagged with xpu:0)\".")
# A new interpreter that imports neither morvex nor xpu_host loads the file to the CPU, then as saved.
WITHOUT_THE_MODULE = ("import sys, torch\n"
                      "print(torch.load(sys.argv[1], map_location='cpu').tolist())\n"
                      "try:\n"
                      "    torch.load(sys.argv[1])\n"
                      "except RuntimeError as refused:\n"
                      "    print(refused)\n")


def test_a_process_without_the_module_loads_an_xpu_file_to_the_cpu_only(tmp_path):
    assert_documents_say([NO_MODULE_QUOTE])
    saved = str(tmp_path / "saved.pt")
    torch.save(torch.arange(3.0, device="xpu"), saved)
    ran = subprocess.run([sys.executable, "-c", WITHOUT_THE_MODULE, saved], capture_output=True, text=True,
                         timeout=300)
    assert ran.stdout.splitlines() == [
        "[0.0, 1.0, 2.0]",
        "don't know how to restore data location of torch.storage.UntypedStorage (tagged with xpu:0)"], ran.stderr


# ---- the host device's settings

SETTINGS_QUOTES = [
    ("docs/operators.md", "A variable set but empty is such a value, not the default."),
    ("docs/operators.md", "`XPU_HOST_CHECKED=1` puts guard bytes around every XPU allocation (unset or 0, there are "
                          "none; any other value, the empty one too, keeps the runtime from starting as the settings "
                          "above do: \"XPU_HOST_CHECKED must be 0, 1 or 2, got \"3\"\")."),
    ("README.md", "`0` or unset: none. Any other value keeps the runtime from starting, as does a count or size above "
                  "outside its range, an empty one too."),
]
# An allocation, then the import, in a new interpreter: what each printed.
SETTINGS_PROBE = ("import torch, xpu_host\n"
                  "for attempt in (lambda: torch.empty(1, device='xpu'), lambda: __import__('morvex')):\n"
                  "    try:\n"
                  "        attempt()\n"
                  "        print('ran')\n"
                  "    except (RuntimeError, ImportError) as error:\n"
                  "        print(type(error).__name__ + ': ' + str(error).splitlines()[0])\n")


# (test_xpu_process.py refuses every such setting; these are the pages' cases.)
@pytest.mark.parametrize("variable, value, reason", [
    ("XPU_HOST_STACK_KB", "", 'XPU_HOST_STACK_KB must be a whole number from 16 to 1048576, got ""'),
    ("XPU_HOST_CHECKED", "3", 'XPU_HOST_CHECKED must be 0, 1 or 2, got "3"'),
    ("XPU_HOST_CHECKED", "", 'XPU_HOST_CHECKED must be 0, 1 or 2, got ""'),
    ("XPU_HOST_CHECKED", "0", None),
], ids=["XPU_HOST_STACK_KB empty", "XPU_HOST_CHECKED=3", "XPU_HOST_CHECKED empty", "XPU_HOST_CHECKED=0"])
def test_a_setting_the_runtime_does_not_take_keeps_it_from_starting(variable, value, reason):
    assert_documents_say(SETTINGS_QUOTES)
    environment = {name: held for name, held in os.environ.items() if not name.startswith("XPU_HOST_")}
    ran = subprocess.run([sys.executable, "-c", SETTINGS_PROBE], env=dict(environment, **{variable: value}),
                         capture_output=True, text=True, timeout=300)
    said = ["ran", "ran"] if reason is None else [f"RuntimeError: the XPU runtime did not start: {reason}",
                                                  f"ImportError: the XPU runtime did not start: {reason}"]
    assert ran.stdout.splitlines() == said, ran.stderr


NO_DEVICE_QUOTES = [
    ("docs/operators.md", "With `XPU_HOST_DEVICE_COUNT=0` the ImportError, every XPU allocation and `torch.load` to "
                          "any XPU location raise one text, \"no XPU device is present (XPU_HOST_DEVICE_COUNT=0)\"."),
    ("docs/operators.md", "Where it started with no device, every XPU location is refused as that allocation is (\"no "
                          "XPU device is present (XPU_HOST_DEVICE_COUNT=0)\")."),
]


def test_no_device_is_one_text_naming_the_setting(gpu_kind_worker, tmp_path):
    assert_documents_say(NO_DEVICE_QUOTES)
    saved = str(tmp_path / "saved.pt")
    torch.save(torch.arange(3.0, device="xpu"), saved)
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "0"})
    text = "no XPU device is present (XPU_HOST_DEVICE_COUNT=0)"
    assert (worker.startup["error"], worker.startup["message"]) == ("ImportError", text)
    outcomes = worker.run({"allocation": Call(device_module_calls.allocate),
                           "load": Call(device_module_calls.load, saved),
                           "load to xpu": Call(device_module_calls.load, saved, "xpu"),
                           "load to xpu:1": Call(device_module_calls.load, saved, "xpu:1")})
    assert outcomes == {case: {"error": "RuntimeError", "message": text} for case in outcomes}


STATISTICS_QUOTE = ("docs/operators.md", "A line is headed by the log entry's `name`, then its `function` and `file` "
                                          "(\"xpu_host stats: sdp (submit_kernel, utils:12): ...\"), or by its "
                                          "`function` and `file` alone where the launch has no name (`bmm`'s).")


def test_the_statistics_lines_are_headed_as_the_page_says():
    assert_documents_say([STATISTICS_QUOTE])
    program = ("import torch, morvex, xpu_host\n"
               "q = torch.zeros(1, 2, 1, 64, device='xpu')\n"
               "k = torch.zeros(1, 2, 4, 64, device='xpu')\n"
               "morvex.sdp(q, k, k, None)\n"
               "morvex.bmm(torch.zeros(1, 2, 3, device='xpu'), torch.zeros(1, 3, 4, device='xpu'),\n"
               "           torch.zeros(1, 2, 4, device='xpu'))\n"
               "print(xpu_host.launch_log()[-1]['function'], xpu_host.launch_log()[-1]['file'])\n")
    ran = subprocess.run([sys.executable, "-c", program], env=dict(os.environ, XPU_HOST_STATS="1"),
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    function, file = ran.stdout.split()
    lines = [line for line in ran.stderr.splitlines() if line.startswith("xpu_host stats: ")]
    assert len(lines) == 2 and lines[0].startswith("xpu_host stats: sdp (submit_kernel, utils:12): "), lines
    assert lines[1].startswith(f"xpu_host stats: {function} ({file}:"), lines


CURRENT_DEVICE_QUOTE = ("docs/operators.md", "`\"xpu\"` (the current device: device 0, and `xpu:N` inside a "
                                              "backward on `xpu:N`, which PyTorch runs on its thread for that device, "
                                              "as for CUDA's)")


def devices_map_location_xpu_gives():
    """The device map_location="xpu" loads to on the calling thread, and inside a backward on xpu:2."""
    saved = io.BytesIO()
    torch.save(torch.arange(3.0), saved)

    def loaded_device():
        saved.seek(0)
        return str(torch.load(saved, map_location="xpu").device)

    inside = []

    class Seen(torch.autograd.Function):
        @staticmethod
        def forward(ctx, a):
            return a * 1

        @staticmethod
        def backward(ctx, gradient):
            inside.append(loaded_device())
            return gradient

    Seen.apply(torch.ones(2, device="xpu:2", requires_grad=True)).sum().backward()
    return [loaded_device()] + inside


def test_map_location_xpu_is_the_current_device(gpu_kind_worker):
    assert_documents_say([CURRENT_DEVICE_QUOTE])
    outcome = gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "3"}).run({"case": Call(devices_map_location_xpu_gives)})
    assert outcome["case"] == {"result": ["xpu:0", "xpu:2"]}


LOADER_QUOTES = [
    ("docs/operators.md", "a dataset that returns XPU tensors gets the default collation's refusal in the worker "
                          "(\"Attempted to set the storage of a tensor on device \"xpu:0\" to a storage on different "
                          "device \"cpu\". This is no longer allowed; the devices must match.\"), and with a "
                          "`collate_fn` that returns them as they are, the batches never arrive (with the default "
                          "`timeout=0` the loader waits for ever; with `timeout=20`, \"DataLoader timed out after 20 "
                          "seconds\"). Return CPU tensors from the dataset and move each batch to `xpu` in the loop."),
]


class RowsOn(torch.utils.data.Dataset):
    """Four rows of two values, i, made on `device`."""

    def __init__(self, device):
        self.device = device

    def __len__(self):
        return 4

    def __getitem__(self, i):
        return torch.full((2,), float(i), device=self.device)


def test_loader_workers_return_cpu_tensors_as_the_page_says():
    assert_documents_say(LOADER_QUOTES)
    loader = functools.partial(torch.utils.data.DataLoader, batch_size=2, num_workers=1)

    def first_batch_refusal(**options):
        # The refusal's traceback holds the iterator: its worker is ended here, not when the traceback goes.
        batches = iter(loader(RowsOn("xpu"), **options))
        try:
            with pytest.raises(RuntimeError) as refused:
                next(batches)
            return str(refused.value).splitlines()[-1]
        finally:
            batches._shutdown_workers()

    assert first_batch_refusal() == (
        "RuntimeError: Attempted to set the storage of a tensor on device \"xpu:0\" to a storage on different device "
        "\"cpu\".  This is no longer allowed; the devices must match.")
    assert first_batch_refusal(collate_fn=tuple, timeout=2) == "DataLoader timed out after 2 seconds"
    batches = [batch.to("xpu") for batch in loader(RowsOn("cpu"))]
    assert [batch.cpu().tolist() for batch in batches] == [[[0.0, 0.0], [1.0, 1.0]], [[2.0, 2.0], [3.0, 3.0]]]


GPU_FACILITY_QUOTES = [
    ("docs/operators.md", "`torch.autocast(device_type=\"xpu\", ...)` is refused by PyTorch 1.13 itself, which looks "
                          "for the backend's module `torch.xpu` (\"module 'torch' has no attribute 'xpu'\", an "
                          "AttributeError): a model runs in a 16-bit type by its own parameters and inputs "
                          "(`model.to(\"xpu\", torch.bfloat16)`). In bfloat16 PyTorch's operators run as on the CPU; "
                          "in float16 most of its element-wise operators are the CPU's refusals (`nn.ReLU` gives "
                          "`\"clamp_min_cpu\" not implemented for 'Half'`), while the matrix products run (below). "
                          "torch.distributed's gloo backend refuses XPU tensors (\"ProcessGroupGloo::allreduce: "
                          "unsupported device type xpu\"): reduce CPU copies."),
    ("docs/operators.md", "float16 and bfloat16 `mm`, `addmm`, `bmm` and `baddbmm` compute in float32 and round once "
                          "into the result (in float16, where PyTorch 1.13's CPU refuses them: `\"addmm_impl_cpu_\" "
                          "not implemented for 'Half'`)"),
]


def test_autocast_gloo_and_float16_are_as_the_page_says(tmp_path):
    assert_documents_say(GPU_FACILITY_QUOTES)
    with pytest.raises(AttributeError, match="^module 'torch' has no attribute 'xpu'$"):
        torch.autocast(device_type="xpu", dtype=torch.bfloat16)
    model = torch.nn.Sequential(torch.nn.Linear(8, 8), torch.nn.ReLU())
    x = torch.randn(2, 8)
    expected = model.to(torch.bfloat16)(x.to(torch.bfloat16))
    assert torch.equal(model.to("xpu")(x.to("xpu", torch.bfloat16)).cpu(), expected)
    # On xpu the linear layer runs in float16 and its ReLU is refused; the CPU refuses both.
    for device, layers in (("cpu", model[1]), ("xpu", model)):
        with pytest.raises(RuntimeError, match="^\"clamp_min_cpu\" not implemented for 'Half'$"):
            layers.to(device, torch.float16)(x.to(device, torch.float16))
    # Small integers: every product and sum is exact, so the result is the float64 product's.
    a = torch.randint(-8, 8, (4, 4), generator=torch.Generator().manual_seed(0)).to(torch.float16)
    for product in (torch.mm, torch.nn.functional.linear, lambda m, n: torch.bmm(m[None], n[None])[0]):
        with pytest.raises(RuntimeError, match="not implemented for 'Half'$"):
            product(a, a)
        on_xpu = product(a.to("xpu"), a.to("xpu"))
        assert on_xpu.dtype == torch.float16 and torch.equal(on_xpu.cpu(), product(a.double(), a.double()).half())
    import torch.distributed as distributed
    distributed.init_process_group("gloo", init_method=f"file://{tmp_path / 'store'}", rank=0, world_size=1)
    try:
        with pytest.raises(RuntimeError, match="^ProcessGroupGloo::allreduce: unsupported device type xpu$"):
            distributed.all_reduce(torch.ones(3, device="xpu"))
        cpu = torch.ones(3)
        distributed.all_reduce(cpu)
        assert cpu.tolist() == [1.0, 1.0, 1.0]
    finally:
        distributed.destroy_process_group()


# ---- PyTorch's operators on XPU tensors: where they differ from the CPU, and what the CPU fallback also serves

CPU_DIFFERENCE_QUOTES = [
    ("README.md", "`adaptive_avg_pool3d` to one output element is less exact than the CPU's, in float16 as in "
                  "float32, since it is PyTorch's own code for non-CPU devices"),
    ("docs/operators.md", "a CPU kernel whose result would be one is refused, naming the operator (\"aten::to_sparse: "
                          "XPU tensors must be strided tensors of plain elements, but the CPU kernel returns a tensor "
                          "of layout Sparse\"), and so is the backward of `nn.Embedding` and `nn.EmbeddingBag` with "
                          "`sparse=True`, whose sparse gradient PyTorch cannot make on XPU (\"Could not run "
                          "'aten::_sparse_coo_tensor_with_dims_and_tensors' with arguments from the 'SparseXPU' "
                          "backend\")."),
    ("docs/operators.md", "So `pixel_shuffle` and `pixel_unshuffle` return copies, `addr_` refuses a `self` the CPU "
                          "refuses, `torch.mode` takes `out=`, and `F.silu`'s gradient has the CPU's bits (and is "
                          "refused in float16, as on the CPU)."),
    ("docs/operators.md", "So a tensor saved for backward and then overwritten is refused when backward runs (\"one of "
                          "the variables needed for gradient computation has been modified by an inplace "
                          "operation\"), an `out=` tensor that requires grad is refused (\"abs(): functions with "
                          "out=... arguments don't support automatic differentiation, but one of the arguments "
                          "requires grad.\"), and the `out=` form of a composite records the composite's graph where "
                          "its input requires grad, as `torch.quantile(x, 0.5, out=o)` does, so that `o.backward()` "
                          "gives `x.grad`; where it writes an out tensor computed from a leaf, or a dual one, the "
                          "out's history or tangent records the overwriting (after `torch.nanmean(x, 1, out=o)` with "
                          "`o = w * 1`, `o.sum().backward()` gives `w.grad` zero), and it refuses a view of a leaf "
                          "that requires grad before writing anything."),
]


def test_what_pytorchs_operators_do_on_xpu_tensors_is_as_the_pages_say():
    assert_documents_say(CPU_DIFFERENCE_QUOTES)
    functional = torch.nn.functional
    generator = torch.Generator().manual_seed(0)
    x = torch.rand(1, 4, 8, 8, 8, generator=generator)
    exact = x.double().mean((-3, -2, -1), keepdim=True)
    for dtype in (torch.float16, torch.float32):
        on_cpu = functional.adaptive_avg_pool3d(x.to(dtype), 1)
        on_xpu = functional.adaptive_avg_pool3d(x.to(dtype).to("xpu"), 1).cpu()
        assert torch.equal(on_xpu, torch.ops.aten._adaptive_avg_pool3d(x.to(dtype), [1, 1, 1]))
        assert (on_xpu.double() - exact).abs().max() > (on_cpu.double() - exact).abs().max()

    with pytest.raises(RuntimeError, match=r"^aten::to_sparse: XPU tensors must be strided tensors of plain elements, "
                                           r"but the CPU kernel returns a tensor of layout Sparse$"):
        torch.ones(2, device="xpu").to_sparse()
    for table in (torch.nn.Embedding(4, 3, sparse=True), torch.nn.EmbeddingBag(4, 3, sparse=True)):
        looked_up = table.to("xpu")(torch.tensor([[0, 2]], device="xpu"))
        with pytest.raises(NotImplementedError, match="^Could not run 'aten::_sparse_coo_tensor_with_dims_and_tensors' "
                                                      "with arguments from the 'SparseXPU' backend"):
            looked_up.sum().backward()

    image = torch.arange(16.0).reshape(1, 4, 2, 2).to("xpu")
    for shuffled in (functional.pixel_shuffle(image, 1), functional.pixel_unshuffle(image, 1)):
        assert shuffled.storage().data_ptr() != image.storage().data_ptr()
    with pytest.raises(RuntimeError, match="^2D tensor expected, got 0D tensor for input$"):
        torch.tensor(2.0, device="xpu").addr_(torch.ones(3, device="xpu"), torch.ones(2, device="xpu"))
    scores = torch.tensor([[1.0, 2.0, 2.0]], device="xpu")
    values, indices = torch.empty(0, device="xpu"), torch.empty(0, dtype=torch.int64, device="xpu")
    torch.mode(scores, 1, out=(values, indices))
    assert values.cpu().tolist() == [2.0]
    x = torch.linspace(-4, 4, 9, device="xpu").requires_grad_()
    functional.silu(x).backward(torch.ones(9, device="xpu"))
    on_cpu = torch.linspace(-4, 4, 9).requires_grad_()
    functional.silu(on_cpu).backward(torch.ones(9))
    assert torch.equal(x.grad.cpu(), on_cpu.grad)
    with pytest.raises(RuntimeError, match="^\"silu_backward_cpu\" not implemented for 'Half'$"):
        torch.ops.aten.silu_backward(x.detach().half(), x.detach().half())

    weight, saved = torch.ones(2, device="xpu", requires_grad=True), torch.zeros(2, device="xpu")
    product = (weight * saved).sum()
    torch.nanmean(scores, 1, out=saved[:1])
    with pytest.raises(RuntimeError, match="^one of the variables needed for gradient computation has been modified "
                                           "by an inplace operation"):
        product.backward()
    with pytest.raises(RuntimeError, match=r"^abs\(\): functions with out=\.\.\. arguments don't support automatic "
                                           r"differentiation, but one of the arguments requires grad\.$"):
        torch.abs(scores, out=torch.zeros(1, 3, device="xpu").requires_grad_())
    x, o = torch.tensor([3.0, 1.0, 2.0], device="xpu", requires_grad=True), torch.zeros((), device="xpu")
    torch.quantile(x, 0.5, out=o)
    o.backward()
    assert x.grad.cpu().tolist() == [0.0, 0.0, 1.0]
    w = torch.ones(2, device="xpu", requires_grad=True)
    o = w * 1
    torch.nanmean(scores.reshape(3, 1)[1:], 1, out=o)
    o.sum().backward()
    assert o.tolist() == [2.0, 2.0] and w.grad.cpu().tolist() == [0.0, 0.0]
    with pytest.raises(RuntimeError, match="^a view of a leaf Variable that requires grad is being used in an "
                                           "in-place operation"):
        torch.nanmean(scores.reshape(3, 1)[1:], 1, out=w[:])
    assert w.tolist() == [1.0, 1.0] and w._version == 0


NANMEAN_WITHOUT_MEMORY_QUOTE = (
    "docs/operators.md", "a wrapper subclass gets the means of the tensors it wraps "
                         "(`torch.nanmean(LoggingTensor(x), 1, out=o)` gives `o` the row means of `x`), "
                         "`FakeTensorMode` a fake result of the out's shape.")


def nanmean_of_a_logging_tensor_and_of_fake_tensors():
    """The quote's two calls (in a worker: on the CPU such tensors end the process): o's values, the fake's shape."""
    from torch.testing._internal.logging_tensor import LoggingTensor
    x = torch.tensor([[1.0, float("nan"), 3.0], [4.0, 5.0, 6.0]], device="xpu")
    o = torch.empty(2, device="xpu")
    torch.nanmean(LoggingTensor(x), 1, out=o)
    mode = FakeTensorMode()
    fake_x, fake_o = mode.from_tensor(x), mode.from_tensor(torch.empty(0, device="xpu"))
    with mode:
        faked = torch.nanmean(fake_x, 1, out=fake_o)
    return [o.tolist(), type(faked).__name__, list(faked.shape), faked is fake_o]


def test_nanmean_on_tensors_without_memory_is_as_the_page_says(gpu_kind_worker):
    assert_documents_say([NANMEAN_WITHOUT_MEMORY_QUOTE])
    outcome = gpu_kind_worker({}).run({"calls": Call(nanmean_of_a_logging_tensor_and_of_fake_tensors)})["calls"]
    assert outcome == {"result": [[2.0, 5.0], "FakeTensor", [2], True]}


# ---- where PyTorch's autograd engine, type promotion, F.ctc_loss and fake tensors branch on the device

SECOND_BACKWARD_QUOTES = [
    ("README.md", "a second backward through gradients made with `create_graph=True` can differ in the last bits or "
                  "strides, since PyTorch runs `xpu`'s backward on a thread of its own"),
    ("docs/operators.md", "The order depends on how many nodes each thread has numbered before: the device's thread "
                          "gives the bits of a CPU backward run on a `threading.Thread` of its own while it has "
                          "numbered fewer nodes than the calling thread, and the CPU's once it has numbered more."),
    ("docs/operators.md", "The first gradients, made with `create_graph=True`, are the CPU's."),
]


def second_order_of_dist(device, on_a_thread_of_its_own=False):
    """The first gradients of torch.dist over two [5, 5] tensors (made with create_graph=True) and the gradients of
    their sum times seeds, moved to the CPU; the backwards run on the calling thread, or on a thread of their own."""
    generator = torch.Generator().manual_seed(0)
    x, y, seed_x, seed_y = (torch.randn(5, 5, generator=generator).to(device) for _ in range(4))
    x, y = x.requires_grad_(), y.requires_grad_()
    distance = torch.dist(x, y)
    found = {}

    def backwards():
        firsts = torch.autograd.grad(distance, (x, y), create_graph=True)
        # One tensor to start from: several would be handed to the device's thread one by one, in no fixed order.
        total = (firsts[0] * seed_x).sum() + (firsts[1] * seed_y).sum()
        found["firsts"] = [grad.detach().cpu() for grad in firsts]
        found["seconds"] = [grad.cpu() for grad in torch.autograd.grad(total, (x, y))]
    if on_a_thread_of_its_own:
        thread = threading.Thread(target=backwards)
        thread.start()
        thread.join()
    else:
        backwards()
    return found


def test_a_second_backward_on_xpu_sums_as_a_cpu_backward_on_a_thread_of_its_own():
    assert_documents_say(SECOND_BACKWARD_QUOTES)
    # The calling thread numbers many nodes first, so that the device's thread has numbered fewer.
    numbered = torch.zeros((), requires_grad=True)
    for _ in range(100000):
        numbered * 1
    on_xpu, on_the_cpu = second_order_of_dist("xpu"), second_order_of_dist("cpu")
    on_a_thread = second_order_of_dist("cpu", on_a_thread_of_its_own=True)
    same = lambda a, b: all(torch.equal(p, q) and p.stride() == q.stride() for p, q in zip(a, b))
    assert same(on_xpu["firsts"], on_the_cpu["firsts"])
    assert same(on_xpu["seconds"], on_a_thread["seconds"])
    assert not same(on_xpu["seconds"], on_the_cpu["seconds"])
    assert all(torch.allclose(p, q, rtol=1e-5, atol=1e-6) for p, q in zip(on_xpu["seconds"], on_the_cpu["seconds"]))


PROMOTED_STRIDES_QUOTES = [
    ("README.md", "element-wise operators that promote an expanded input give other strides (same values)"),
    ("docs/operators.md", "`x = torch.ones(3).expand(4, 3)` (float32, strides (0, 1)) and `y = torch.ones(3, 4, "
                          "dtype=torch.float64).t()` (strides (1, 4)) give `x + y` strides (3, 1) on the CPU and (1, "
                          "4) on `xpu` and on the meta device; the values are the same."),
]
# name -> call(x, y) of a float32 x expanded from [3] to [4, 3] and a float64 y, a transposed [3, 4]
PROMOTED_CALLS = {
    "x + y": lambda x, y: x + y,
    "x * y": lambda x, y: x * y,
    "x == y": lambda x, y: x == y,
    "maximum": torch.maximum,
    "atan2": torch.atan2,
    "pow": torch.pow,
    "clamp with tensor bounds": lambda x, y: torch.clamp(x, min=y),
    "addcmul": lambda x, y: torch.addcmul(x, y, y),
}


@pytest.mark.parametrize("name", PROMOTED_CALLS)
def test_an_expanded_input_promoted_gives_the_meta_devices_strides(name):
    assert_documents_say(PROMOTED_STRIDES_QUOTES)
    call = PROMOTED_CALLS[name]
    results = {}
    for device in ("cpu", "xpu", "meta"):
        x = torch.arange(1.0, 4.0, device=device).expand(4, 3)
        y = (torch.arange(12, dtype=torch.float64, device=device).reshape(3, 4) / 7 + 1).t()
        assert (x.stride(), y.stride()) == ((0, 1), (1, 4))
        results[device] = call(x, y)
    assert results["cpu"].stride() == (3, 1)
    assert results["xpu"].stride() == results["meta"].stride() == (1, 4)
    assert torch.equal(results["xpu"].cpu(), results["cpu"])


CTC_QUOTES = [
    ("README.md", "`F.ctc_loss` with CPU length tensors is refused under a dispatch mode or with a tensor subclass "
                  "(pass lists or `xpu` tensors)"),
    ("docs/operators.md", "there, lengths in CPU tensors beside `xpu` log-probabilities are refused (\"Expected all "
                          "tensors to be on the same device, but found at least two devices, xpu:0 and cpu!\"), as on "
                          "any device but the CPU. Lengths as lists or as `xpu` tensors give the CPU's bits, and so do "
                          "CPU lengths with the reductions `\"sum\"` and `\"none\"`."),
]
CTC_REFUSAL = "Expected all tensors to be on the same device, but found at least two devices, xpu:0 and cpu!"
CTC_LENGTHS = {"CPU tensors": lambda lengths: torch.tensor(lengths), "lists": list,
               "xpu tensors": lambda lengths: torch.tensor(lengths, device="xpu")}


def ctc_loss_on_xpu(how, log_probs, targets, input_lengths, target_lengths, reduction):
    """F.ctc_loss of XPU log-probabilities and targets, plainly, under a dispatch mode or with a tensor subclass."""
    log_probs, targets = log_probs.to("xpu"), targets.to("xpu")
    if how == "with a subclass":
        log_probs, targets = Wrapped(log_probs), Wrapped(targets)
    with PassThrough() if how == "under a mode" else contextlib.nullcontext():
        loss = torch.nn.functional.ctc_loss(log_probs, targets, input_lengths, target_lengths, reduction=reduction)
    return loss.held if how == "with a subclass" else loss


def test_ctc_loss_refuses_cpu_lengths_under_a_mode_or_a_subclass_as_the_pages_say():
    assert_documents_say(CTC_QUOTES)
    generator = torch.Generator().manual_seed(0)
    log_probs = torch.randn(6, 2, 4, generator=generator).log_softmax(2)
    targets = torch.randint(1, 4, (2, 3), generator=generator)
    outcomes, expected = {}, {}
    for reduction in ("mean", "sum", "none"):
        reference = torch.nn.functional.ctc_loss(log_probs, targets, [6, 5], [3, 2], reduction=reduction)
        for how in ("plainly", "under a mode", "with a subclass"):
            for name, lengths in CTC_LENGTHS.items():
                case = (reduction, how, name)
                refused = reduction == "mean" and how != "plainly" and name == "CPU tensors"
                expected[case] = CTC_REFUSAL if refused else "the CPU's bits"
                try:
                    loss = ctc_loss_on_xpu(how, log_probs, targets, lengths([6, 5]), lengths([3, 2]), reduction)
                except RuntimeError as error:
                    outcomes[case] = str(error)
                else:
                    outcomes[case] = "the CPU's bits" if torch.equal(loss.cpu(), reference) else "other values"
    assert outcomes == expected


ENGINE_ASSERTION = ("0 <= device.index() && device.index() < "
                    "static_cast<c10::DeviceIndex>(device_ready_queues_.size()) INTERNAL ASSERT FAILED")
FAKE_DEVICES_REFUSAL = ("Unhandled FakeTensor Device Propagation for aten.add.Tensor, found two different devices "
                        "xpu, xpu:0")
FAKE_TENSOR_QUOTES = [
    ("README.md", "`FakeTensorMode` needs `device=\"xpu:0\"`"),
    ("docs/operators.md", "A backward through such tensors fails an assertion of the autograd engine (\"" +
                          ENGINE_ASSERTION + "\"), and an operator given one with a fake tensor made from an XPU "
                          "tensor (`mode.from_tensor(t)`, on `xpu:0`) is refused (\"" + FAKE_DEVICES_REFUSAL +
                          "\"). Name the index: `device=\"xpu:0\"`."),
]
# device named -> (the fake tensor's device, the backward's refusal or None, the refusal of it beside a tensor made
# from an XPU one)
FAKE_TENSOR_CASES = {
    "xpu": ("xpu", ENGINE_ASSERTION, FAKE_DEVICES_REFUSAL),
    "xpu:0": ("xpu:0", None, None),
}


@pytest.mark.parametrize("device", FAKE_TENSOR_CASES)
def test_fake_tensors_on_xpu_need_the_index_as_the_pages_say(device):
    assert_documents_say(FAKE_TENSOR_QUOTES)
    on, backward_refusal, mixed_refusal = FAKE_TENSOR_CASES[device]
    mode = FakeTensorMode()
    from_xpu = mode.from_tensor(torch.ones(3, device="xpu"))
    with mode:
        fake = torch.empty(3, device=device, requires_grad=True)
        assert str(fake.device) == on and str(from_xpu.device) == "xpu:0"
        if backward_refusal is None:
            (fake * 2).sum().backward()
            assert fake.grad.device == torch.device("xpu", 0) and fake.grad.shape == (3,)
            assert (fake.detach() + from_xpu).device == torch.device("xpu", 0)
        else:
            with pytest.raises(RuntimeError, match="^" + re.escape(backward_refusal)):
                (fake * 2).sum().backward()
            with pytest.raises(RuntimeError, match="^" + re.escape(mixed_refusal) + "$"):
                fake.detach() + from_xpu


# ---- the demo: the prompt's routes and the 8-bit codes' logit difference

def demo_module():
    """examples/decode.py, loaded as a module."""
    import importlib.util
    decode_script = importlib.util.spec_from_file_location("decode", os.path.join(ROOT, "examples", "decode.py"))
    module = importlib.util.module_from_spec(decode_script)
    decode_script.loader.exec_module(module)
    return module


DEMO_ROUTE_QUOTE = (
    "examples/README.md",
    "`forward_new` takes the route [its table](../docs/operators.md#forward_new) gives that many rows on the presented "
    "GPU class: the batch path or the matrix engine where one serves the format and the rows' type, else a few-row "
    "kernel where the prompt is short enough for one, else the whole weight expanded into a dense matrix and "
    "multiplied with `at::linear`. That last route is the one of q5_0, q5_1, nf3 and the 256-element formats for any "
    "prompt of more than one row, and at the default 32 float16 rows on GPU kind 0 the one of nf4 and fp8_e4m3 too; "
    "the launch log then lists the format's dequantise kernel for the prompt.")
EXPANDED_FOR_ANY_PROMPT = {"q5_0", "q5_1", "nf3", "iq2_xxs", "q2_k", "iq1_s", "q6_k", "q4_k", "q5_k"}


def whole_weight_expanded(name, rows):
    """Whether forward_new of `rows` float16 rows of the demo's hidden size against a weight of as many rows expands
    the whole weight (a dequantiser other than a tile's runs)."""
    functions = launched(lambda: morvex.forward_new(xpu_zeros(rows, 1024, dtype=torch.float16),
                                                    weight_of(name, 1024, 1024), fmt.QTYPE[name], 0))
    return any("dequantize" in function and "tile" not in function for function in functions)


def test_the_demo_prompt_takes_the_routes_its_page_names(monkeypatch):
    assert_documents_say([DEMO_ROUTE_QUOTE])
    for variable in ("TILE_THRESHOLD", "TILE_SIZE", "KOTA_LLM_LOW_MEM", "VEMRA_LLM_XMX_DISABLED"):
        monkeypatch.delenv(variable, raising=False)
    for rows, expanded in [(2, EXPANDED_FOR_ANY_PROMPT), (32, EXPANDED_FOR_ANY_PROMPT | {"nf4", "fp8_e4m3"})]:
        assert {name for name in fmt.QTYPE if whole_weight_expanded(name, rows)} == expanded, rows
    # The demo's own launch log, for a small model of q6_k and a prompt of three rows.
    decode = demo_module()
    config = decode.Config(vocab_size=320, hidden_size=256, intermediate_size=512, layers=1, heads=2)
    decoder = decode.xpu_decoder(config, decode.build_model(config, "q6_k", seed=1), "q6_k", torch.float16, "float")
    decode.decode(decoder, decode.random_prompt(config, 3, seed=3), 1)
    kernels = decoder.trace.layers[("prompt", 0)][1]
    assert kernels.count("qlinear_xpu_dequantize_kernel_q6_k") == len(decode.LAYER_LINEARS), kernels


DEMO_DIFFERENCE_QUOTE = (
    "examples/README.md",
    "The kernels of q2_k, iq2_xxs and iq1_s quantise each input row to 8-bit codes before the product, so their logit "
    "difference is about the same for float32 and float16 rows: about ten times that of the other formats with "
    "float16 rows. The batch and matrix-engine kernels compute in fp16, so the formats whose prompt takes them differ "
    "by about as much with float32 rows as with float16 ones, still a tenth of the 8-bit codes' difference.")
# Formats whose prompt of float32 rows takes the batch kernels on GPU kind 0, and formats computed in float32.
DEMO_HALF_FORMATS = ["q4_0", "q8_0", "fp8_e5m2"]
DEMO_FLOAT_FORMATS = ["q5_0", "nf4", "q4_k", "q6_k"]


def demo_difference(decode, config, name, dtype):
    """The largest logit difference of the small demo model in `name` with rows of `dtype` against its float32
    CPU model, over a prompt of three rows and two generated tokens."""
    model = decode.build_model(config, name, seed=fmt.QTYPE[name])
    decoder = decode.xpu_decoder(config, model, name, decode.DTYPES[dtype], "float")
    tokens, logits, _, _ = decode.decode(decoder, decode.random_prompt(config, 3, seed=3), 2)
    reference, _, _ = decode.replay(decode.reference_decoder(config, model, decoder, "float"), tokens, 3)
    return (logits - reference).abs().max().item()


@pytest.mark.blas
def test_the_demo_differences_of_8_bit_codes():
    assert_documents_say([DEMO_DIFFERENCE_QUOTE])
    decode = demo_module()
    config = decode.Config(vocab_size=320, hidden_size=256, intermediate_size=512, layers=2, heads=2)
    compared = {"float16": list(Q8_1_FORMATS) + DEMO_HALF_FORMATS + DEMO_FLOAT_FORMATS,
                "float32": list(Q8_1_FORMATS) + DEMO_HALF_FORMATS}
    found = {(name, dtype): demo_difference(decode, config, name, dtype) for dtype, names in compared.items()
             for name in names}

    def ratios(dtype, names):
        return [found[(coded, dtype)] / found[(name, dtype)] for coded in Q8_1_FORMATS for name in names]
    assert all(0.5 <= found[(name, "float32")] / found[(name, "float16")] <= 2 for name in Q8_1_FORMATS), found
    assert all(3 <= ratio <= 30 for ratio in ratios("float16", DEMO_HALF_FORMATS + DEMO_FLOAT_FORMATS)), found
    assert all(0.5 <= found[(name, "float32")] / found[(name, "float16")] <= 2 for name in DEMO_HALF_FORMATS), found
    assert all(3 <= ratio <= 30 for ratio in ratios("float32", DEMO_HALF_FORMATS)), found


DEMO_FLOAT_DIFFERENCE_QUOTE = (
    "examples/README.md",
    "Of the formats whose float32 rows are computed in float32, q4_k and q5_k differ about 150 to 1500 times less "
    "than q2_k, iq2_xxs and iq1_s, and the others about 10⁴ to 3·10⁴ times less.")
# The formats whose prompt of 32 float32 rows expands the whole weight into float32 values on GPU kind 0, and whose
# generated tokens take their float32 one-row kernels, and the ratios "about" allows. The CPU model's float32
# products move them with the BLAS kernels the CPU gets: q4_k's and q5_k's run from about 170 (SkylakeX's kernels)
# to about 1450 (Prescott's), the others' from about 1.1·10⁴ to 3.2·10⁴.
DEMO_FLOAT32_FORMATS = {"q4_k": (100, 2500), "q5_k": (100, 2500), **{
    name: (8e3, 4e4) for name in ("q5_0", "q5_1", "nf4", "nf3", "fp8_e4m3", "q6_k")}}


def demo_float32_difference(decode, name):
    """The largest logit difference the demo prints for float32 rows of `name`: its model, prompt of 32 tokens and
    generated tokens, against its float32 CPU model."""
    config = decode.Config()
    model = decode.build_model(config, name)
    decoder = decode.xpu_decoder(config, model, name, torch.float32)
    tokens, logits, _, _ = decode.decode(decoder, decode.random_prompt(config, 32), decode.GENERATED_TOKENS)
    reference, _, _ = decode.replay(decode.reference_decoder(config, model, decoder), tokens, 32)
    return (logits - reference).abs().max().item()


@pytest.mark.blas
def test_the_demo_differences_of_float32_rows_computed_in_float32(monkeypatch):
    assert_documents_say([DEMO_FLOAT_DIFFERENCE_QUOTE])
    for variable in ("TILE_THRESHOLD", "TILE_SIZE", "KOTA_LLM_LOW_MEM", "VEMRA_LLM_XMX_DISABLED"):
        monkeypatch.delenv(variable, raising=False)
    decode = demo_module()
    found = {name: demo_float32_difference(decode, name) for name in Q8_1_FORMATS + tuple(DEMO_FLOAT32_FORMATS)}
    wrong = {(coded, name): found[coded] / found[name] for name, (low, high) in DEMO_FLOAT32_FORMATS.items()
             for coded in Q8_1_FORMATS if not low <= found[coded] / found[name] <= high}
    assert not wrong, (wrong, found)
