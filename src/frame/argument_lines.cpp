// How a line is formed and joined to a refusal (argument_lines.h), and the formers of line_formers.h.

#include "includes/frame/argument_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include <c10/util/StringUtil.h>

#include <xpu/xpu.hpp>

#include "includes/formats/formats.h"
#include "includes/formats/kquant.h"
#include "includes/frame/line_formers.h"

// Gives, for example, "a 2-D Float non-contiguous tensor of shape [4, 8]"; a contiguous tensor
// gets no word about it.
std::string tensor_description(const at::Tensor& tensor) {
  return c10::str("a ", tensor.dim(), "-D ", tensor.scalar_type(), tensor.is_contiguous() ? "" : " non-contiguous",
                  " tensor of shape ", tensor.sizes());
}

std::string strided_description(const at::Tensor& tensor) {
  return c10::str(tensor_description(tensor), " and strides ", tensor.strides());
}

// The " must " and ", got " written here are what begins_as_line looks for when it decides whether
// a message already carries the line, so the wording and that test have to change together.
std::string argument_line(const labelled_tensor& argument, const std::string& requirement) {
  return c10::str(argument.label, " must be ", requirement, ", got ", tensor_description(argument.tensor));
}

std::string argument_line(const char* label, const std::string& requirement, int64_t value) {
  return c10::str(label, " must be ", requirement, ", got ", value);
}

namespace {

// Whether the message already says what the line does: it begins as the line does, with the argument's name
// and "must", and says what it got ("weights must be a contiguous ..., got a 2-D Byte tensor ..." needs no
// second line about weights; "A must be contiguous" and a condition such as "output_size % GS == 0" do), or
// holds the line as one of its own.
bool begins_as_line(const std::string& message, const std::string& line) {
  static const std::string must = " must ";
  // A line without " must ", such as memory_line's "... ran out of memory on ...", leaves name_end
  // at npos and makes length wrap round to 5; the condition below tests name_end before it uses
  // length.
  const size_t name_end = line.find(must);
  const size_t length = name_end + must.size();
  const std::string first = message.substr(0, message.find('\n'));
  // Compares the argument's name and " must " but not the requirement after them: any first line
  // that says what this argument must be, and what it got, makes a second line about it needless.
  if (name_end != std::string::npos && message.compare(0, length, line, 0, length) == 0 &&
      first.find(", got ") != std::string::npos) {
    return true;
  }
  // Otherwise the line has to stand whole in the message, with a newline or the message's edge on
  // both sides; as part of a longer line it does not count.
  const size_t at = message.find(line);
  return at != std::string::npos && (at == 0 || message[at - 1] == '\n') &&
         (at + line.size() == message.size() || message[at + line.size()] == '\n');
}

// Throws a copy of `refusal` with `message` when `refusal` is a Kind.
template <class Kind>
void raise_if(const c10::Error& refusal, const std::string& message) {
  // Returns without throwing when the cast fails, which lets the caller try one Kind after
  // another. The copy is thrown by its static type, so each Kind that is to survive has to be
  // named in a call.
  if (dynamic_cast<const Kind*>(&refusal) == nullptr) return;
  Kind raised(message, refusal.backtrace(), refusal.caller());
  // The constructor takes the message, backtrace and caller but not the context lines, so these
  // are added again one by one.
  for (const std::string& context : refusal.context()) raised.add_context(context);
  throw raised;
}

// Runs raise(), which throws the refusal being handled with its line or returns to leave it as it is; where the
// host has no memory to make the new one, the refusal passes as it is.
template <class Raise>
[[noreturn]] void raise_or_pass(Raise&& raise) {
  // Has to run while an exception is being handled, so raise_with_line may be called from a catch
  // block alone: elsewhere the pointer would be null and could not be rethrown. Rethrowing through
  // the pointer also keeps the refusal's own dynamic type, which a throw of the caught reference
  // would lose.
  const std::exception_ptr refusal = std::current_exception();
  try {
    raise();
  } catch (const std::bad_alloc&) {
  }
  std::rethrow_exception(refusal);
}

}  // namespace

void raise_with_line(const c10::Error& refusal, const std::string& line) {
  raise_or_pass([&] {
    // Returning from the lambda makes raise_or_pass rethrow the refusal unchanged.
    if (line.empty() || begins_as_line(refusal.msg(), line)) return;
    const std::string message = c10::str(refusal.msg(), "\n", line);
    // Each call throws if the refusal is of that kind and returns if not. A refusal that matches
    // none of them reaches the end and leaves as a plain c10::Error, so the plain one must stay
    // last.
    raise_if<c10::IndexError>(refusal, message);
    raise_if<c10::ValueError>(refusal, message);
    raise_if<c10::TypeError>(refusal, message);
    raise_if<c10::NotImplementedError>(refusal, message);
    raise_if<c10::LinAlgError>(refusal, message);
    raise_if<c10::EnforceFiniteError>(refusal, message);
    c10::Error raised(message, refusal.backtrace(), refusal.caller());
    for (const std::string& context : refusal.context()) raised.add_context(context);
    throw raised;
  });
}

namespace {

// Throws a copy of `refusal`, a standard exception of exactly type Kind, with the line after its message. A
// subclass (std::range_error of a std::runtime_error, ...) carries its own meaning to Python: it passes as it is.
template <class Kind>
[[noreturn]] void raise_standard_with_line(const Kind& refusal, const std::string& line) {
  raise_or_pass([&] {
    // typeid of the reference gives the dynamic type: a std::range_error caught as
    // std::runtime_error differs from Kind here and is rethrown as it was, not cut down to its
    // base.
    if (typeid(refusal) != typeid(Kind) || line.empty() || begins_as_line(refusal.what(), line)) return;
    throw Kind(c10::str(refusal.what(), "\n", line));
  });
}

}  // namespace

// The parameter's type fixes Kind in raise_standard_with_line, so each standard type that is to be
// rebuilt has an overload of its own.
void raise_with_line(const std::runtime_error& refusal, const std::string& line) {
  raise_standard_with_line(refusal, line);
}

void raise_with_line(const std::length_error& refusal, const std::string& line) {
  raise_standard_with_line(refusal, line);
}

void raise_with_line(const std::invalid_argument& refusal, const std::string& line) {
  raise_standard_with_line(refusal, line);
}

void raise_with_line(const std::out_of_range& refusal, const std::string& line) {
  raise_standard_with_line(refusal, line);
}

void raise_with_line(const sycl::exception& refusal, const std::string& line) {
  raise_or_pass([&] {
    if (line.empty() || begins_as_line(refusal.what(), line)) return;
    // The error code is carried over, so a handler that asks for it, as ran_out_of_memory does,
    // gets the same answer from the new exception.
    throw sycl::exception(refusal.code(), c10::str(refusal.what(), "\n", line));
  });
}

namespace {

// The fixed texts of the device, contiguity, layout and emptiness checks, and how their lines describe the
// tensor: with its strides for a layout, with where its data starts for an alignment.
enum class described { placed, strided, aligned };
struct fixed_fault {
  // The end of a refusal's first line, with its leading space: what stands before it is exactly
  // the argument's name.
  const char* text;
  described as;
};
// placement_line takes the first text that ends the line. Each begins with " must" and holds that
// word once, so none is the end of another and their order does not matter. A check whose text is
// reworded without its row here gets no line.
constexpr fixed_fault fixed_faults[] = {
    {" must be a XPU tensor", described::placed},
    {" must hold at least one element", described::placed},
    {" must be contiguous", described::strided},
    {" must have a contiguous last dimension", described::strided},
    {" must be in row-major order", described::strided},
    {" must keep its last dimension innermost", described::strided},
    {" must have its rows back to back", described::strided},
    {" must not overlap itself", described::strided},
    {" must have rows aligned to 16 bytes", described::aligned},
    {" must have aligned rows", described::aligned},
    {" must start on a 16-byte boundary", described::aligned},
};

// Matches the whole name. An entry with a null tensor is passed over, so a name that has no tensor
// gives null just as an unknown name does.
const at::Tensor* argument_named(const std::string& name, const named_argument* arguments, size_t count) {
  for (size_t index = 0; index < count; ++index) {
    if (arguments[index].tensor != nullptr && name == arguments[index].name) return arguments[index].tensor;
  }
  return nullptr;
}

bool ends_with(const std::string& text, const std::string& end) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than its end.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string described_as(const at::Tensor& tensor, described as) {
  const std::string device = c10::str(" on ", tensor.device());
  if (as == described::placed) return tensor_description(tensor) + device;
  if (as == described::strided) return strided_description(tensor) + device;
  // An empty tensor counts as starting at 0, without asking for its data pointer. For a tensor
  // that starts at address 0x1008 the line says 8 bytes.
  const uintptr_t start = tensor.numel() == 0 ? 0 : reinterpret_cast<uintptr_t>(tensor.data_ptr());
  return c10::str(strided_description(tensor), " whose data starts ", start % 16, " bytes past a 16-byte boundary",
                  device);
}

// The bytes of the storage a tensor's elements span: "[256, 1024)".
std::string storage_bytes(const at::Tensor& tensor) {
  // Counts the elements from the first to the last one reached, gaps included. Shape [2, 3] with
  // strides [4, 1] spans 1 + 1 * 4 + 2 * 1 = 7; as float32 at storage offset 2 that is "[8, 36)".
  int64_t span = 1;
  for (int64_t d = 0; d < tensor.dim(); ++d) span += (tensor.size(d) - 1) * tensor.stride(d);
  const int64_t first = tensor.storage_offset() * static_cast<int64_t>(tensor.element_size());
  // With a size of 0 the sum above subtracts a stride and means nothing, so an empty tensor is
  // given the empty range at its offset.
  const int64_t end = tensor.numel() == 0 ? first : first + span * static_cast<int64_t>(tensor.element_size());
  return c10::str("[", first, ", ", end, ")");
}

}  // namespace

// Works backwards from the refusal's text: the end of its first line tells which check failed, and
// the words before it name the argument to look up. A text or a name it does not know gives an
// empty line, which the raise_with_line functions take as nothing to add.
std::string placement_line(const std::string& refusal, const named_argument* arguments, size_t count) {
  const std::string first = refusal.substr(0, refusal.find('\n'));
  for (const fixed_fault& fault : fixed_faults) {
    if (!ends_with(first, fault.text)) continue;
    const std::string name = first.substr(0, first.size() - std::strlen(fault.text));
    const at::Tensor* tensor = argument_named(name, arguments, count);
    return tensor == nullptr ? "" : c10::str(first, ", got ", described_as(*tensor, fault.as));
  }
  // "<name> and <other> must not share memory" and "<name> and <other> must be on the same XPU device, got ...":
  // both tensors, named by the text.
  static const std::string joined = " and ";
  static const std::string shared = " must not share memory";
  static const std::string one_device = " must be on the same XPU device, got ";
  const size_t and_at = first.find(joined);
  // The sharing text closes the line, while the device text is followed by the devices and has to
  // be searched for inside it.
  const size_t relation_at = ends_with(first, shared) ? first.size() - shared.size() : first.find(one_device);
  // An " and " that comes after the relation does not join two argument names, so such a line is
  // left alone.
  if (and_at == std::string::npos || relation_at == std::string::npos || relation_at < and_at) return "";
  const std::string name = first.substr(0, and_at);
  // In "A and B must not share memory" and_at is 1 and relation_at 7: the second name starts at 1
  // + 5 = 6 and is 7 - 1 - 5 = 1 character long.
  const std::string other_name = first.substr(and_at + joined.size(), relation_at - and_at - joined.size());
  const at::Tensor* one = argument_named(name, arguments, count);
  const at::Tensor* other = argument_named(other_name, arguments, count);
  if (one == nullptr || other == nullptr) return "";
  // True for the device text alone: it is longer than the sharing text, so where it is found it
  // starts further from the end of the line than shared.size().
  if (relation_at != first.size() - shared.size()) {
    // The tensor off the XPU device, or else the second, is the one to move.
    const bool first_moves = !one->device().is_xpu() && other->device().is_xpu();
    // With the first argument on the CPU and the second on xpu:0, the line names the first as the
    // one to move and quotes xpu:0 as the device to move it to.
    const std::string& moved = first_moves ? name : other_name;
    const std::string& kept = first_moves ? other_name : name;
    const at::Tensor& tensor = first_moves ? *one : *other;
    return c10::str(moved, " must be on ", kept, "'s device (", (first_moves ? other : one)->device(), "), got ",
                    described_as(tensor, described::placed));
  }
  // Both ranges count bytes from the start of the same storage, so the reader can compare them
  // directly.
  return c10::str(first, ", got ", strided_description(*one), " over bytes ", storage_bytes(*one), " and ",
                  strided_description(*other), " over bytes ", storage_bytes(*other), " of one storage");
}

namespace {

// A std::bad_alloc whose message is the allocator's and the line after it.
class allocation_refusal : public std::bad_alloc {
 public:
  // std::bad_alloc takes no message, so the text is held here, and what() points into it for as
  // long as the exception lives. Deriving from std::bad_alloc keeps the handlers for that type
  // working.
  explicit allocation_refusal(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace

bool ran_out_of_memory(const c10::Error& error) {
  // Memory refusals arrive as c10::Error in two ways: as the type made for them, or as a host
  // allocation refusal that is_host_allocation_refusal has to recognise.
  return dynamic_cast<const c10::OutOfMemoryError*>(&error) != nullptr || xpu::is_host_allocation_refusal(error);
}

bool ran_out_of_memory(const sycl::exception& error) { return error.code() == sycl::errc::memory_allocation; }

void raise_out_of_memory(const char* message, const std::string& line) {
  // Memory has run out: where the two lines cannot be made, the message alone, else std::bad_alloc's own.
  std::string text;
  // Each fallback needs less memory than the one before it: both lines, the message alone, then an
  // exception with no text of its own. Every path out of this function throws.
  try {
    text = line.empty() ? std::string(message) : c10::str(message, "\n", line);
  } catch (const std::bad_alloc&) {
    try {
      text = message;
    } catch (const std::bad_alloc&) {
      throw std::bad_alloc();
    }
  }
  // Moved rather than copied, since another copy of the text could itself fail for lack of memory.
  throw allocation_refusal(std::move(text));
}

namespace {

// The bytes of the request a failure's message names, "... allocate 268435456 bytes ...", or 0.
uint64_t requested_bytes(const std::string& message) {
  static const std::string allocate = "allocate ";
  // Goes on past each "allocate " that is not followed by digits and " bytes". "allocate 268435456
  // bytes" gives 268435456; "allocate 2.50 GiB" is skipped, because ".50" follows the digits, and
  // with no other match the result is 0.
  for (size_t at = message.find(allocate); at != std::string::npos; at = message.find(allocate, at + 1)) {
    const size_t digits = at + allocate.size();
    const size_t end = message.find_first_not_of("0123456789", digits);
    if (end == digits || end == std::string::npos || message.compare(end, 6, " bytes") != 0) continue;
    return std::strtoull(message.c_str() + digits, nullptr, 10);
  }
  return 0;
}

// "dequant's", "get_moe_indexes'".
std::string possessive(const std::string& name) { return name.back() == 's' ? name + "'" : name + "'s"; }

// Where the memory ran out: the device the XPU allocator names ("... bytes on xpu:0"), else the host.
std::string place_of(const std::string& message) {
  static const std::string on = " bytes on ";
  const std::string first = message.substr(0, message.find('\n'));
  // The last " bytes on " of the first line is used, and the rest of that line is taken whole as
  // the place: "... 1024 bytes on xpu:0" gives "xpu:0".
  const size_t at = first.rfind(on);
  return at == std::string::npos ? "the host" : first.substr(at + on.size());
}

}  // namespace

// Chooses the most precise statement the message supports: the fiber stacks of a launch, then the
// allocation whose size equals the request, then the one allocation there is, and last the largest
// as a hint. The entries of `made` must carry the bytes really requested, or the match by size
// misses them.
std::string memory_line(const char* function, const memory_failure& failure, const std::vector<allocation>& made) {
  const std::string message = failure.message;
  if (failure.launch) {
    // The runtime's own memory for a launch: the fiber stacks of the work-groups it runs by work-item, one per
    // work-item of a work-group and worker, each of XPU_HOST_STACK_KB.
    if (message.find("fiber stack") == std::string::npos) return "";
    return c10::str(possessive(function), " kernel needs fiber stacks of XPU_HOST_STACK_KB, one per work-item of a ",
                    "work-group it runs by work-item, for each of the XPU_HOST_THREADS workers: the host could not ",
                    "map them");
  }
  const std::string where = place_of(message);
  // From here on `made` holds at least one entry, which front() and the dereferenced max_element
  // below rely on.
  if (made.empty()) return c10::str(function, " allocates nothing its arguments size: ", where, " ran out of memory");
  const auto named = [](const allocation& one) {
    // A size of 0 bytes, which bytes_of also gives for a negative extent, is left out of the text.
    return c10::str(one.what, ", ", one.size, one.bytes == 0 ? "" : c10::str(" (", one.bytes, " bytes)"));
  };
  const auto too_much = [&](const allocation& one) {
    return c10::str(possessive(function), " ", named(one), ", is more than ", where, " can hold");
  };
  const uint64_t bytes = requested_bytes(message);
  for (const allocation& one : made) {
    // With allocations of 1024 and 4096 bytes, a request for 4096 names the second; a request for
    // 8192 matches neither and falls through to the largest. The first wins when two have the same
    // size.
    if (bytes != 0 && one.bytes == bytes) return too_much(one);
  }
  // A failure that names no bytes, of the one allocation the arguments make, is that allocation's.
  if (bytes == 0 && made.size() == 1) return too_much(made.front());
  const auto largest = std::max_element(made.begin(), made.end(), [](const allocation& a, const allocation& b) {
    return a.bytes < b.bytes;
  });
  return c10::str(function, " ran out of memory on ", where, "; its largest allocation is its ", named(*largest));
}

void refuse_without_data(const at::Tensor& tensor, const char* name) {
  // The newline splits the message in two: the refusal itself, then a line about the argument in
  // the same "must ..., got ..." form as argument_line's.
  TORCH_CHECK(false, "a tensor whose elements have no data is not taken", "\n", name, " must hold the data of its ",
              tensor.numel(), " elements, got ", tensor_description(tensor), " on ", tensor.device(),
              " without data");
}

// The negative bit marks a negation that has not been applied to the memory, so code reading the
// data directly would see every value with the wrong sign. resolve_neg() gives a tensor with the
// values written out.
void refuse_negated(const at::Tensor& tensor, const char* name) {
  TORCH_CHECK(false, "a tensor with its negative bit set is not taken: pass tensor.resolve_neg()", "\n", name,
              " must have its negative bit clear, got ", tensor_description(tensor), " with it set: pass ", name,
              ".resolve_neg()");
}

void check_not_answered_by_python(const at::Tensor& tensor, const char* name) {
  // Asks the TensorImpl, because the tensor's own accessors are the ones that Python may answer.
  const python_answers answers = python_policies::of(tensor.unsafeGetTensorImpl());
  if (!answers.any()) return;
  std::vector<std::string> answered;
  if (answers.sizes) answered.push_back("sizes");
  // Strides are listed whenever sizes are, even if the strides flag itself is clear.
  if (answers.sizes || answers.strides) answered.push_back("strides");
  if (answers.device) answered.push_back("device");
  if (answers.layout) answered.push_back("layout");
  // Its element type is its own field; its device too, unless Python answers it.
  const std::string placed = answers.device ? "" : c10::str(" on ", tensor.unsafeGetTensorImpl()->device());
  // tensor_description is not used here: it asks for the dimensions, sizes and contiguity, which
  // are the very things Python would answer.
  TORCH_CHECK(false, "a tensor whose sizes, strides, device or layout Python answers is not taken", "\n", name,
              " must be a tensor whose sizes, strides, device and layout are held in C++, got a ",
              tensor.scalar_type(), " tensor", placed, " whose ", lines::listing(answered), " Python answers");
}

namespace lines {

bool takes(element_types types, at::ScalarType type) {
  // There is no default case, so a compiler can warn when an enumerator is added without its
  // types; the return after the switch covers a value outside the enumeration.
  switch (types) {
    case element_types::floating:
      return type == at::kDouble || type == at::kFloat || type == at::kHalf || type == at::kBFloat16;
    case element_types::float32_or_float16:
      return type == at::kFloat || type == at::kHalf;
    case element_types::float32_float16_or_bfloat16:
      return type == at::kFloat || type == at::kHalf || type == at::kBFloat16;
    case element_types::float32:
      return type == at::kFloat;
    case element_types::int64:
      return type == at::kLong;
    case element_types::int32:
      return type == at::kInt;
    case element_types::uint8:
      return type == at::kByte;
  }
  return false;
}

// Both bounds are inclusive, so a fixed rank is passed as fewest == most. Like the other checking
// formers here, it returns an empty string when the argument passes.
std::string rank(const labelled_tensor& argument, int64_t fewest, int64_t most, const std::string& requirement) {
  const int64_t dims = argument.tensor.dim();
  return dims < fewest || dims > most ? argument_line(argument, requirement) : "";
}

std::string typed(const labelled_tensor& argument, element_types types, const std::string& requirement) {
  return takes(types, argument.tensor.scalar_type()) ? "" : argument_line(argument, requirement);
}

std::string same_type(const labelled_tensor& argument, const labelled_tensor& other) {
  if (argument.tensor.scalar_type() == other.tensor.scalar_type()) return "";
  return argument_line(argument,
                       c10::str("a tensor of ", other.label, "'s element type (", other.tensor.scalar_type(), ")"));
}

std::string type_apart(const labelled_tensor& argument, std::initializer_list<labelled_tensor> others,
                       element_types types) {
  // Reads the first of `others` without a test, so the list must not be empty.
  const at::ScalarType shared = others.begin()->tensor.scalar_type();
  std::vector<std::string> owners;
  for (const labelled_tensor& other : others) {
    if (other.tensor.scalar_type() != shared) return "";
    owners.push_back(c10::str(other.label, "'s"));
  }
  // Speaks up when the argument is the odd one out: the others agree on a type, and it is one the
  // function takes. With the others Half and the argument Float, it asks for Half; were Half not
  // taken, matching the others would not help.
  if (shared == argument.tensor.scalar_type() || !takes(types, shared)) return "";
  return argument_line(argument, c10::str("a tensor of ", listing(owners), " element type (", shared, ")"));
}

std::string codes(const labelled_tensor& cache) {
  return cache.tensor.scalar_type() == at::kByte ? "" : argument_line(cache, fp8_cache_codes);
}

// Makes no test of its own and returns a line each time, so the caller has to have found that the
// two are swapped.
std::string swapped(const labelled_tensor& first, const std::string& first_requirement, const labelled_tensor& second,
                    const std::string& second_requirement) {
  return c10::str(first.label, " must be ", first_requirement, " and ", second.label, " ", second_requirement,
                  ", got ", tensor_description(first.tensor), " and ", tensor_description(second.tensor),
                  ": the two are in each other's places, swap them");
}

std::string packed(const labelled_tensor& weight) {
  const at::Tensor& tensor = weight.tensor;
  const bool is_packed = tensor.dim() == 1 && tensor.scalar_type() == at::kByte && tensor.is_contiguous();
  return is_packed ? "" : argument_line(weight, packed_weight_requirement);
}

std::string size_multiple(const labelled_tensor& argument, int64_t dim, int64_t multiple,
                          const std::string& requirement) {
  const at::Tensor& tensor = argument.tensor;
  // A tensor without this dimension is left to rank, and a size of 0 passes as a multiple. The
  // multiple itself must not be 0.
  if (tensor.dim() <= dim || tensor.size(dim) % multiple == 0) return "";
  return argument_line(argument, requirement);
}

std::string integer_multiple(const char* label, int64_t value, int64_t multiple) {
  return value % multiple == 0 ? "" : argument_line(label, c10::str("a multiple of ", multiple), value);
}

std::string contiguous(const labelled_tensor& argument) {
  // The refusal is worded here as the contiguity check words it, so that placement_line finds the
  // text in fixed_faults and the name in this single entry.
  const named_argument named{argument.label, &argument.tensor};
  if (argument.tensor.is_contiguous()) return "";
  return placement_line(c10::str(argument.label, " must be contiguous"), &named, 1);
}

std::string xpu_and_contiguous(std::initializer_list<labelled_tensor> tensors) {
  for (const labelled_tensor& tensor : tensors) {
    const named_argument named{tensor.label, &tensor.tensor};
    // One fault is reported, for the first tensor that has any, and the device comes before
    // contiguity.
    const char* fault = !tensor.tensor.device().is_xpu() ? " must be a XPU tensor"
                        : !tensor.tensor.is_contiguous() ? " must be contiguous"
                                                          : nullptr;
    if (fault != nullptr) return placement_line(c10::str(tensor.label, fault), &named, 1);
  }
  return "";
}

// The list is built before the call, so every former in it has run even when an earlier one found
// a fault. Each must therefore cope with arguments that another would refuse, which is why the
// size formers return an empty line for a missing dimension.
std::string first_of(std::initializer_list<std::string> lines) {
  for (const std::string& line : lines) {
    if (!line.empty()) return line;
  }
  return "";
}

std::string one_of(const char* label, int64_t value, const std::vector<int64_t>& taken, bool qtype_names) {
  if (among(taken, value)) return "";
  std::vector<std::string> items;
  for (const int64_t code : taken) items.push_back(qtype_names ? qtype_named(code) : c10::str(code));
  return argument_line(label, c10::str("one of ", listing(items)), value);
}

namespace {

std::string sizes_line(std::initializer_list<labelled_tensor> tensors, const std::vector<int64_t>& dims,
                       const char* meaning) {
  // Each tensor is paired with the entry of `dims` at the same position; the loop advances `dim`
  // without testing for its end and relies on this.
  TORCH_INTERNAL_ASSERT(tensors.size() == dims.size() && tensors.size() >= 2, "one_size needs a dimension a tensor");
  std::vector<std::string> labels, sizes, named_dims;
  bool equal = true;
  auto dim = dims.begin();
  for (const labelled_tensor& tensor : tensors) {
    const int64_t d = *dim++;
    if (tensor.tensor.dim() <= d) return "";  // the rank formers speak for a missing dimension
    const int64_t size = tensor.tensor.size(d);
    // Every size is compared with the first tensor's. On the first pass `sizes` is still empty, so
    // there is nothing to compare yet.
    equal = equal && (sizes.empty() || size == tensors.begin()->tensor.size(dims.front()));
    labels.push_back(tensor.label);
    sizes.push_back(c10::str(size));
    named_dims.push_back(c10::str(tensor.label, ".size(", d, ")"));
  }
  if (equal) return "";
  // When all tensors use the same dimension it is named once, as "size(1)"; otherwise each is
  // spelled out, as "A.size(1)" and "B.size(0)".
  const bool one_dimension = std::all_of(dims.begin(), dims.end(), [&](int64_t d) { return d == dims.front(); });
  const std::string where = one_dimension ? c10::str("size(", dims.front(), ")") : listing(named_dims);
  return c10::str(listing(labels), " must have one ", meaning, " (", where, "), got ", listing(sizes));
}

}  // namespace

std::string one_size(std::initializer_list<labelled_tensor> tensors, std::initializer_list<int64_t> dims,
                     const char* meaning) {
  return sizes_line(tensors, std::vector<int64_t>(dims), meaning);
}

std::string one_size(std::initializer_list<labelled_tensor> tensors, int64_t dim, const char* meaning) {
  // The parentheses matter: they make one copy of `dim` for each tensor, where braces would list
  // the two numbers as elements.
  return sizes_line(tensors, std::vector<int64_t>(tensors.size(), dim), meaning);
}

// The range test keeps a code outside 0 to 29 from indexing the table; such a code gets 64. A
// format with blocks of 256 elements gives 256, one with blocks of 32 gives 64.
int64_t columns_multiple(int qtype) { return qtype >= 0 && qtype < 30 ? std::max(64, qtype_block_elems[qtype]) : 64; }

std::string listing(const std::vector<std::string>& items, const char* conjunction) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    // No separator before the first item, the conjunction before the last, commas between the
    // rest: a, b and c with "or" give "a, b or c". One item stands alone and an empty list gives
    // an empty string.
    joined += i == 0 ? "" : i + 1 == items.size() ? c10::str(" ", conjunction, " ") : ", ";
    joined += items[i];
  }
  return joined;
}

bool among(const std::vector<int64_t>& codes, int64_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string head_size_among(const char* label, int64_t head_dim, const std::vector<int64_t>& sizes) {
  if (among(sizes, head_dim)) return "";
  return c10::str(label, " must have a head size (size(3)) of ", listing_numbers(sizes, "or"), ", got ", head_dim);
}

std::string listing_numbers(const std::vector<int64_t>& values, const char* conjunction) {
  std::vector<std::string> items;
  for (const int64_t value : values) items.push_back(c10::str(value));
  return listing(items, conjunction);
}

// Returns null for a code that has no row, so the result has to be tested before it is printed, as
// qtype_named does.
const char* format_name(int64_t code) {
  const auto row = std::find_if(std::begin(qtype_table::rows), std::end(qtype_table::rows),
                                [&](const qtype_table::row& r) { return r.code == code; });
  return row == std::end(qtype_table::rows) ? nullptr : row->name;
}

std::string qtype_named(int64_t code) {
  const char* name = format_name(code);
  return name == nullptr ? c10::str(code) : c10::str(code, " (", name, ")");
}

int64_t size_or(const at::Tensor& tensor, int64_t dim, int64_t fallback) {
  // Tests defined() first; an undefined tensor and one with too few dimensions both give the
  // fallback.
  return tensor.defined() && dim < tensor.dim() ? tensor.size(dim) : fallback;
}

// Extents 4 and 8 of 2-byte elements give 64. A negative extent gives 0, and a product beyond 64
// bits stays at UINT64_MAX, so that it still ranks as the largest in memory_line instead of
// wrapping to a small number.
uint64_t bytes_of(std::initializer_list<int64_t> extents, uint64_t element_bytes) {
  uint64_t bytes = element_bytes;
  for (const int64_t extent : extents) {
    if (extent < 0) return 0;
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(extent), &bytes)) return UINT64_MAX;
  }
  return bytes;
}

std::string extent(const char* source, int64_t value) { return c10::str(source, " (", value, ")"); }

allocation values_of(const std::string& what, const std::string& extents_text, std::initializer_list<int64_t> extents,
                     at::ScalarType type) {
  return {what, c10::str(extents_text, " ", type, " values"), bytes_of(extents, c10::elementSize(type))};
}

allocation values_of(const std::string& what, std::initializer_list<named_extent> extents, at::ScalarType type) {
  std::string text;
  uint64_t bytes = c10::elementSize(type);
  for (const named_extent& one : extents) {
    text += c10::str(text.empty() ? "" : " by ", extent(one.source, one.value));
    // The running product is passed in as the element size, which keeps the overflow handling of
    // bytes_of at each step. Extents 64 and 8 of Half go from 2 to 128 to 1024 bytes.
    bytes = bytes_of({one.value}, bytes);
  }
  return {what, c10::str(text, " ", type, " values"), bytes};
}

// Borrows the element count of `shaped` but takes the element type from `type`, so it can describe
// a buffer of another type: a 1-D tensor of 128 elements, with Float, gives 512 bytes.
allocation shaped_like(const std::string& what, const labelled_tensor& shaped, at::ScalarType type) {
  const at::Tensor& tensor = shaped.tensor;
  const std::string size = tensor.dim() == 1 ? c10::str(shaped.label, "'s ", tensor.numel(), " ", type, " values")
                                             : c10::str(shaped.label, "'s shape ", tensor.sizes(), " of ", type,
                                                        " values");
  return {what, size, bytes_of({tensor.numel()}, c10::elementSize(type))};
}

allocation q8_1_records(const char* label, const char* k_label, int64_t k) {
  // The text states 36 bytes while the count uses sizeof(block_q8_1), so the two have to agree.
  // The division drops a remainder: k = 4096 is 128 records, and k = 100 is 3.
  return {c10::str("q8_1 records of ", label), c10::str(extent(k_label, k), " / 32 records of 36 bytes"),
          bytes_of({k / 32}, sizeof(block_q8_1))};
}

// Adds an entry when layout_fault finds something wrong with the layout. The test has to match the
// one that decides on the real copy, or memory_line would name a copy that was not made.
void add_layout_copy(made& allocations, const labelled_tensor& copied, const tensor_layout& layout) {
  if (!copied.tensor.defined() || layout_fault(copied.tensor, layout) == nullptr) return;
  allocations.push_back(
      shaped_like(c10::str("contiguous copy of ", copied.label), copied, copied.tensor.scalar_type()));
}

void add_aligned_copy(made& allocations, const labelled_tensor& copied, int64_t bytes) {
  const at::Tensor& tensor = copied.tensor;
  // An empty tensor needs no copy, and both it and an undefined one are ruled out before the data
  // pointer is read. With `bytes` 16, data at address 0x1008 leaves 8 and is listed; `bytes` must
  // not be 0.
  if (!tensor.defined() || tensor.numel() == 0 || reinterpret_cast<uintptr_t>(tensor.data_ptr()) % bytes == 0) return;
  allocations.push_back(shaped_like(c10::str("aligned copy of ", copied.label), copied, tensor.scalar_type()));
}

}  // namespace lines
