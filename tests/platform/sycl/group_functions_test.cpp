// Sub-group and work-group functions against sequential references over the same values.
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <string>
#include <vector>

namespace {

using namespace sycl::ext::common::experimental;

// Runs SYCL group functions on the first listed device and compares what each work-item wrote with
// a plain host loop. Inputs are never stored: kernel and host both call value_of on the global id,
// so the output vectors carry results only. Kernels write through raw pointers into those host
// vectors, so the device must be able to reach ordinary host memory. Sub-group cases go from a
// generated list into a kernel templated on the sub-group size; later tests cover a butterfly sum,
// whole work-groups and the default size. Float results are compared exactly, so the order of
// additions matters.
enum class function { permute_by_xor, shift_left, broadcast, reduce_plus, reduce_float };

struct sub_group_case {
  function tested;
  uint32_t sub_group_size;
  uint32_t work_group_size;  // not a multiple of the sub-group size: the last one is partial
  // The two reductions ignore it and their cases pass 0, but it still goes into the label.
  uint32_t parameter;        // mask, delta or broadcast lane
};

// Serves as the test name and as the text printed for a failing case, such as
// permute_by_xor_sg8_wg64_p1. Every field is in it, so only identical cases would share a name,
// which gtest refuses.
std::string label_of(const sub_group_case& c) {
  // Indexed by the enumerator's integer value, so the order must follow the enum, and a new
  // enumerator needs its entry at the same position.
  static const char* const names[] = {"permute_by_xor", "shift_left", "broadcast", "reduce_plus",
                                      "reduce_float"};
  return std::string(names[int(c.tested)]) + "_sg" + std::to_string(c.sub_group_size) + "_wg" +
         std::to_string(c.work_group_size) + "_p" + std::to_string(c.parameter);
}

std::string name_of(const testing::TestParamInfo<sub_group_case>& info) {
  return label_of(info.param);
}

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// sub_group_case.
void PrintTo(const sub_group_case& c, std::ostream* os) { *os << label_of(c); }

// Results lie between -500 and 499 and jump from one id to the next: id 0 gives -500, id 1 gives
// 761 - 500 = 261, id 2 gives 22. A value read from a neighbouring lane therefore shows up, and
// sums stay far from overflowing int.
int value_of(size_t global_id) { return int((global_id * 2654435761u) % 1000) - 500; }

// Kernels with the sub-group size as a compile-time property, as the system's kernels state it.
template <uint32_t Size>
void run_sub_group_function(const sub_group_case& c, size_t groups, std::vector<int>& out,
                            std::vector<float>& float_out) {
  // The kernel lambda captures by value, so it needs pointers: naming the vector inside it would
  // capture a copy instead of the caller's storage.
  int* result = out.data();
  float* float_result = float_out.data();
  const function tested = c.tested;
  const uint32_t parameter = c.parameter;
  sycl::queue(sycl::device::get_devices().at(0)).submit([&](sycl::handler& cgh) {
    cgh.parallel_for(
        sycl::nd_range<1>(groups * c.work_group_size, c.work_group_size),
        properties{sub_group_size<Size>}, [=](sycl::nd_item<1> item) {
          const sycl::sub_group sg = item.get_sub_group();
          const size_t id = item.get_global_id(0);
          const int value = value_of(id);
          // The switch value is the same for all work-items, so a whole sub-group reaches the same
          // group function, as SYCL requires of these calls.
          switch (tested) {
            case function::permute_by_xor:
              result[id] = sycl::permute_group_by_xor(sg, value, parameter);
              break;
            case function::shift_left:
              result[id] = sycl::shift_group_left(sg, value, parameter);
              break;
            case function::broadcast:
              result[id] = sycl::group_broadcast(sg, value, parameter);
              break;
            case function::reduce_plus:
              result[id] = sycl::reduce_over_group(sg, value, sycl::plus<>());
              break;
            case function::reduce_float:
              float_result[id] = sycl::reduce_over_group(sg, value * 0.1f, sycl::plus<>());
              break;
          }
        });
  });
}

class SubGroupFunction : public testing::TestWithParam<sub_group_case> {};

TEST_P(SubGroupFunction, MatchesSequentialReference) {
  const sub_group_case& c = GetParam();
  constexpr size_t groups = 40;
  const size_t total = groups * c.work_group_size;
  std::vector<int> out(total, 0);
  std::vector<float> float_out(total, 0);
  // Turns the run-time size into the template argument. A size other than these three would run no
  // kernel and leave the zeros in place, so a new size in sub_group_cases needs a line here.
  if (c.sub_group_size == 8) run_sub_group_function<8>(c, groups, out, float_out);
  if (c.sub_group_size == 16) run_sub_group_function<16>(c, groups, out, float_out);
  if (c.sub_group_size == 32) run_sub_group_function<32>(c, groups, out, float_out);

  for (size_t id = 0; id < total; ++id) {
    const size_t local = id % c.work_group_size;
    // Rounds the local id down to the start of its sub-group. With 16-wide sub-groups in a
    // work-group of 72, id 140 has local id 68, so first is 72 + 64 = 136.
    const size_t first = id - local + local / c.sub_group_size * c.sub_group_size;
    // The end of the work-group cuts the last sub-group short: in the same example 72 + 72 - 136
    // leaves 8 members, and id 140 is lane 4.
    const size_t members = std::min<size_t>(c.sub_group_size, id - local + c.work_group_size - first);
    const size_t lane = id - first;
    // Sources outside the sub-group give the work-item its own value.
    auto value_at_lane = [&](size_t source) {
      // Among the listed cases only shift_left reaches past the end: at size 8 and delta 3, lane 4
      // reads lane 7 while lanes 5 to 7 keep their own value.
      return source < members ? value_of(first + source) : value_of(id);
    };
    switch (c.tested) {
      case function::permute_by_xor:
        ASSERT_EQ(out[id], value_at_lane(lane ^ c.parameter)) << "work-item " << id;
        break;
      case function::shift_left:
        ASSERT_EQ(out[id], value_at_lane(lane + c.parameter)) << "work-item " << id;
        break;
      case function::broadcast:
        ASSERT_EQ(out[id], value_at_lane(c.parameter)) << "work-item " << id;
        break;
      case function::reduce_plus: {
        int sum = 0;
        for (size_t i = 0; i < members; ++i) sum += value_of(first + i);
        ASSERT_EQ(out[id], sum) << "work-item " << id;
        break;
      }
      case function::reduce_float: {
        // Folded in sub-group order, each step rounded to float.
        float sum = value_of(first) * 0.1f;
        // Float addition is not associative, so a sum taken pairwise could differ in the last bit
        // and fail the exact comparison.
        for (size_t i = 1; i < members; ++i) sum = sum + value_of(first + i) * 0.1f;
        ASSERT_EQ(float_out[id], sum) << "work-item " << id;
        break;
      }
    }
  }
}

std::vector<sub_group_case> sub_group_cases() {
  std::vector<sub_group_case> cases;
  for (uint32_t size : {8u, 16u, 32u}) {
    for (uint32_t mask = 1; mask < size; mask *= 2)
      cases.push_back({function::permute_by_xor, size, 64, mask});
    // With all lane bits set the mask reverses the sub-group: lane 0 trades with lane size - 1.
    cases.push_back({function::permute_by_xor, size, 64, size - 1});
    // The largest delta leaves lane 0 as the only one whose source is inside the sub-group.
    for (uint32_t delta : {1u, 3u, size / 2, size - 1})
      cases.push_back({function::shift_left, size, 64, delta});
    cases.push_back({function::broadcast, size, 64, 0});
    cases.push_back({function::broadcast, size, 64, size - 1});
    cases.push_back({function::reduce_plus, size, 128, 0});
    cases.push_back({function::reduce_float, size, 128, 0});
    // A partial last sub-group of half the size.
    cases.push_back({function::permute_by_xor, size, 64 + size / 2, 1});
    // For size 16 the work-group is 72: four full sub-groups and one of 8. Lanes 6 and 7 of that
    // one ask for lanes 8 and 9, which are within the nominal width but have no work-item.
    cases.push_back({function::shift_left, size, 64 + size / 2, 2});
    cases.push_back({function::reduce_plus, size, 64 + size / 2, 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SubGroupFunction, testing::ValuesIn(sub_group_cases()), name_of);

// Butterfly reductions as the GEMV kernels write them: five xor steps leave every lane of a
// 32-wide sub-group holding the sub-group total.
TEST(SubGroupFunction, ButterflyReductionGivesEveryLaneTheTotal) {
  constexpr size_t total = 32 * 512;
  std::vector<float> out(total);
  float* result = out.data();
  sycl::queue(sycl::device::get_devices().at(0)).submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(total, 256), properties{sub_group_size<32>},
                     [=](sycl::nd_item<1> item) {
                       const sycl::sub_group sg = item.get_sub_group();
                       // Whole numbers keep this exact: no partial sum exceeds 32 * 500 = 16000,
                       // far below 2^24, so the butterfly's order of additions gives the same
                       // float as the sequential one.
                       float sum = float(value_of(item.get_global_id(0)));
                       // After offset 16, lanes 0 and 16 both hold the sum of their two values;
                       // offset 8 makes that four values, and offset 1 all 32. Each step exchanges
                       // the sums updated by the step before.
                       for (uint32_t offset = 16; offset > 0; offset /= 2)
                         sum += sycl::permute_group_by_xor(sg, sum, offset);
                       result[item.get_global_id(0)] = sum;
                     });
  });
  // 256 is a multiple of 32, so consecutive runs of 32 global ids are exactly the sub-groups.
  for (size_t first = 0; first < total; first += 32) {
    float expected = 0;
    for (size_t i = 0; i < 32; ++i) expected += float(value_of(first + i));
    for (size_t i = 0; i < 32; ++i) ASSERT_EQ(out[first + i], expected) << first + i;
  }
}

struct work_group_case {
  uint32_t work_group_size;
  // 1 selects the one-dimensional kernel and any other value the two-dimensional one, which halves
  // work_group_size and so needs it even.
  int dimensions;
};

void PrintTo(const work_group_case& c, std::ostream* os) {
  *os << "wg" << c.work_group_size << "_d" << c.dimensions;
}

class WorkGroupFunction : public testing::TestWithParam<work_group_case> {};

// reduce_over_group folds the work-group's values in local-id order; group_broadcast gives
// every work-item the chosen one's value.
TEST_P(WorkGroupFunction, ReduceAndBroadcast) {
  const uint32_t size = GetParam().work_group_size;
  constexpr size_t groups = 24;
  const size_t total = groups * size;
  std::vector<int> sums(total), broadcasts(total);
  std::vector<float> float_sums(total);
  int* sum_out = sums.data();
  int* broadcast_out = broadcasts.data();
  float* float_out = float_sums.data();
  sycl::queue queue(sycl::device::get_devices().at(0));
  if (GetParam().dimensions == 1) {
    queue.submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<1>(total, size), [=](sycl::nd_item<1> item) {
        const size_t id = item.get_global_id(0);
        const sycl::group<1> g = item.get_group();
        sum_out[id] = sycl::reduce_over_group(g, value_of(id), sycl::plus<>());
        float_out[id] = sycl::reduce_over_group(g, value_of(id) * 0.1f, sycl::plus<float>());
        broadcast_out[id] = sycl::group_broadcast(g, value_of(id), size - 1);
      });
    });
  } else {
    // The same work-groups as {2, size / 2}: linear ids are row-major.
    queue.submit([&](sycl::handler& cgh) {
      // For size 256 this is a global range of {48, 128} in work-groups of {2, 128}: 24 groups
      // stacked along the first dimension.
      cgh.parallel_for(sycl::nd_range<2>({groups * 2, size / 2}, {2, size / 2}),
                       [=](sycl::nd_item<2> item) {
                         // Local id (1, 5) in group 3 gives 3 * 256 + 128 + 5 = 901, the same
                         // numbering as the one-dimensional branch, so one host loop checks both.
                         const size_t id = item.get_group_linear_id() * size +
                                           item.get_local_linear_id();
                         const sycl::group<2> g = item.get_group();
                         sum_out[id] = sycl::reduce_over_group(g, value_of(id), sycl::plus<>());
                         float_out[id] =
                             sycl::reduce_over_group(g, value_of(id) * 0.1f, sycl::plus<>());
                         broadcast_out[id] = sycl::group_broadcast(g, value_of(id), size - 1);
                       });
    });
  }
  for (size_t group = 0; group < groups; ++group) {
    int sum = 0;
    // Starts from the first value, so a work-group of one expects just that value and the float
    // loop below does not run.
    float float_sum = value_of(group * size) * 0.1f;
    for (size_t i = 0; i < size; ++i) sum += value_of(group * size + i);
    for (size_t i = 1; i < size; ++i) float_sum = float_sum + value_of(group * size + i) * 0.1f;
    for (size_t i = 0; i < size; ++i) {
      const size_t id = group * size + i;
      ASSERT_EQ(sums[id], sum) << id;
      ASSERT_EQ(float_sums[id], float_sum) << id;
      ASSERT_EQ(broadcasts[id], value_of(group * size + size - 1)) << id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WorkGroupFunction,
                         testing::Values(work_group_case{1, 1}, work_group_case{64, 1},
                                         work_group_case{256, 2}, work_group_case{1024, 1}),
                         [](const testing::TestParamInfo<work_group_case>& info) {
                           return "wg" + std::to_string(info.param.work_group_size) + "_d" +
                                  std::to_string(info.param.dimensions);
                         });

// Without a stated size, sub-groups are 16 wide when 16 divides the work-group, else 8 when
// that does, else 16 with a partial last one.
TEST(SubGroupSize, DefaultFollowsTheWorkGroupSize) {
  for (auto [work_group_size, expected] :
       std::vector<std::pair<size_t, uint32_t>>{{64, 16}, {16, 16}, {24, 8}, {8, 8}, {5, 16}}) {
    // 0 is not an expected width, so a kernel that stored nothing would fail the check.
    uint32_t seen = 0;
    uint32_t* out = &seen;
    sycl::queue(sycl::device::get_devices().at(0)).submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<1>(work_group_size, work_group_size),
                       [=](sycl::nd_item<1> item) {
                         // The maximum range is the nominal width, not the member count: 16 is
                         // expected for the work-group of 5. Only one work-item writes, so the
                         // shared variable has a single writer.
                         if (item.get_local_id(0) == 0)
                           *out = item.get_sub_group().get_max_local_range()[0];
                       });
    });
    EXPECT_EQ(seen, expected) << "work-group size " << work_group_size;
  }
}

}  // namespace
