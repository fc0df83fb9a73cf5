#pragma once

// The matrix-engine (XMX) linear layer's launchers: one instance of xmx_forward_kernel<IT, CT, AT, ST, M, N, D>
// per input element type, tile width N and last-tile row count M, held in two tables that the XMX entry
// indexes by element type and by rows mod 8.

#include <array>
#include <cstdint>

#include <c10/core/Device.h>

// Submits one XMX kernel for `rows` input rows of `state_size` values against a packed weight of
// `output_size` columns (codes at `weight`, block scales at `scales`) and returns without waiting. Refuses
// "output_size % N == 0", then "state_size % QK == 0", then a row count whose last tile does not hold M rows.
using xmx_launcher = void (*)(const void* x, const uint8_t* weight, const uint8_t* scales, void* out, uint64_t rows,
                              uint64_t state_size, uint64_t output_size, int qtype, c10::Device device);

// [element type: float, half, bfloat16][rows mod 8]; entry 0 is the instance with M = 8.
using xmx_launcher_table = std::array<std::array<xmx_launcher, 8>, 3>;

extern const xmx_launcher_table xmx_launchers_n16;
extern const xmx_launcher_table xmx_launchers_n8;

// Bytes of value codes per 64-weight block, indexed by qtype (0 to 19); 0 for the formats the path does not
// serve.
extern const std::array<int64_t, 20> xmx_weight_bytes_per_block;
