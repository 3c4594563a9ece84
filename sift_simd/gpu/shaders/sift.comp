#version 450
// The nine SIFT kernels. The build compiles this file once per kernel with KERNEL set to the
// kernel id (0 to 8), so each SPIR-V module holds one entry point.
//
// Every float local is `precise`: SPIR-V then carries NoContraction on the operations that feed
// it, so no driver fuses a product and a sum, and the image-wide stages give the CPU's bits. The
// exponential, arctangent, sine and cosine are our own polynomials built from +, -, x, / and
// ldexp: the built-ins' accuracy differs between drivers. NaN tests look at bit patterns, since
// a compiler may assume floats are finite.

#ifndef KERNEL
#error "KERNEL must be defined"
#endif

#if KERNEL <= 6
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#else
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
#endif

struct RawKeypoint {
  float x;
  float y;
  float size;
  float angle;
  float response;
  uint octave;
  uint scale;
  uint cand_scale;
  uint cand_y;
  uint cand_x;
  uint peak;
  uint pad;
};

layout(std430, set = 0, binding = 0) buffer Planes { float planes[]; };
layout(std430, set = 0, binding = 1) buffer Consts { uint consts[]; };
layout(std140, set = 0, binding = 2) uniform Params {
  uint src;
  uint dst;
  uint w;
  uint h;
  uint out_w;
  uint out_h;
  uint taps;
  uint koff;
  uint klen;
  uint lut;
  uint octave;
  uint n_octaves;
  uint oct_info;
  uint cap;
  uint count;
  uint pad;
} p;
layout(std430, set = 0, binding = 3) buffer Input { uint input_words[]; };
layout(std430, set = 0, binding = 4) buffer Counters { uint counters[]; };
layout(std430, set = 0, binding = 5) buffer Cands { uvec4 cands[]; };  // octave, scale, y, x
layout(std430, set = 0, binding = 6) buffer Kps { RawKeypoint kps[]; };
layout(std430, set = 0, binding = 7) buffer FinalKps { RawKeypoint final_kps[]; };
layout(std430, set = 0, binding = 8) buffer Desc { uint desc[]; };

const uint OI_STRIDE = 16u;
const uint OI_W = 0u;
const uint OI_H = 1u;
const uint OI_GAUSS = 2u;
const uint OI_DOG = 8u;
const int IMAGE_BORDER = 5;
const int HIST_SIDE = 6;
const float PI = 3.14159265358979323846;
const float HALF_PI = 1.57079632679489661923;
const float QUARTER_PI = 0.78539816339744830962;

float cf(uint i) { return uintBitsToFloat(consts[i]); }
uint oi(uint o, uint field) { return consts[p.oct_info + OI_STRIDE * o + field]; }
float at(uint base, int w, int y, int x) { return planes[int(base) + (y * w + x)]; }

bool is_nan_f(float v) { return (floatBitsToUint(v) & 0x7FFFFFFFu) > 0x7F800000u; }
bool is_finite_f(float v) { return (floatBitsToUint(v) & 0x7F800000u) != 0x7F800000u; }

float round_away(precise float v) {
  precise float t = trunc(v);
  precise float d = abs(v - t);
  if (d >= 0.5) {
    precise float r = t + sign(v);
    return r;
  }
  return t;
}

int f2i_sat(float v) {
  if (is_nan_f(v)) return 0;
  if (v >= 2147483648.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int(v);
}

uint f2u_clamped(float v, uint max_value) {
  if (is_nan_f(v) || !(v > 0.0)) return 0u;
  if (v >= float(max_value)) return max_value;
  return uint(v);
}

#if KERNEL >= 7
float exp_f(precise float v) {
  if (v < -87.0) return 0.0;
  precise float x = min(v, 88.0);
  precise float n = floor(1.44269504088896341 * x + 0.5);
  precise float r = x - n * 0.693359375;
  r = r - n * (-2.12194440e-4);
  precise float z = r * r;
  precise float poly =
      (((((1.9875691500e-4 * r + 1.3981999507e-3) * r + 8.3334519073e-3) * r + 4.1665795894e-2) * r +
        1.6666665459e-1) * r + 5.0000001201e-1) * z + r + 1.0;
  return ldexp(poly, int(n));
}

float atan_kernel(precise float x) {
  precise float z = x * x;
  precise float r = ((((8.05374449538e-2 * z - 1.38776856032e-1) * z + 1.99777106478e-1) * z -
                      3.33329491539e-1) * z) * x + x;
  return r;
}

float atan_unit(precise float t) {
  if (t > 0.41421356237) {
    precise float r = QUARTER_PI + atan_kernel((t - 1.0) / (t + 1.0));
    return r;
  }
  return atan_kernel(t);
}

float atan2_f(precise float y, precise float x) {
  precise float ax = abs(x);
  precise float ay = abs(y);
  precise float mx = max(ax, ay);
  if (mx == 0.0) return 0.0;
  precise float a = atan_unit(min(ax, ay) / mx);
  if (ay > ax) a = HALF_PI - a;
  if (x < 0.0) a = PI - a;
  if (y < 0.0) a = -a;
  return a;
}

vec2 sincos_f(precise float x) {
  precise float k = roundEven(x / HALF_PI);
  precise float r = ((x - k * 1.5703125) - k * 4.837512969970703125e-4) - k * 7.54978995489188216e-8;
  precise float z = r * r;
  precise float s = ((-1.9515295891e-4 * z + 8.3321608736e-3) * z - 1.6666654611e-1) * z * r + r;
  precise float c = ((2.443315711809948e-5 * z - 1.388731625493765e-3) * z + 4.166664568298827e-2) * z * z -
                    0.5 * z + 1.0;
  uint q = uint(int(k)) & 3u;
  if (q == 0u) return vec2(s, c);
  if (q == 1u) return vec2(c, -s);
  if (q == 2u) return vec2(-s, -c);
  return vec2(-c, s);
}

// The linear number of a 64-wide invocation: the host spreads large counts over rows of groups.
uint linear_index() { return gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u; }
#endif

#if KERNEL == 0
// sift_u8_to_f32: the conversion table applied to the packed input bytes.
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= p.w || y >= p.h) return;
  uint i = y * p.w + x;
  uint byte_value = (input_words[i / 4u] >> (8u * (i % 4u))) & 0xFFu;
  planes[p.dst + i] = cf(p.lut + byte_value);
}
#elif KERNEL == 1
// sift_resize_v: (w, h) -> (w, out_h), not clamped.
void main() {
  uint x = gl_GlobalInvocationID.x, oy = gl_GlobalInvocationID.y;
  if (x >= p.w || oy >= p.out_h) return;
  uint t = p.taps + 3u * oy;
  uint left = consts[t], n = consts[t + 1u], wo = consts[t + 2u];
  precise float acc = 0.0;
  for (uint i = 0u; i < n; ++i) acc = acc + planes[p.src + (left + i) * p.w + x] * cf(wo + i);
  planes[p.dst + oy * p.w + x] = acc;
}
#elif KERNEL == 2
// sift_resize_h: (w, h) -> (out_w, h), clamped to [0, 1] (a NaN sum passes).
void main() {
  uint ox = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (ox >= p.out_w || y >= p.h) return;
  uint t = p.taps + 3u * ox;
  uint left = consts[t], n = consts[t + 1u], wo = consts[t + 2u];
  precise float acc = 0.0;
  for (uint i = 0u; i < n; ++i) acc = acc + planes[p.src + y * p.w + left + i] * cf(wo + i);
  if (acc < 0.0) acc = 0.0;
  if (acc > 1.0) acc = 1.0;
  planes[p.dst + y * p.out_w + ox] = acc;
}
#elif KERNEL == 3
// sift_blur_h: indices clamped to the row.
void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  int w = int(p.w), h = int(p.h);
  if (x >= w || y >= h) return;
  int half_len = int(p.klen / 2u);
  precise float acc = 0.0;
  for (int i = 0; i < int(p.klen); ++i)
    acc = acc + planes[int(p.src) + y * w + clamp(x + i - half_len, 0, w - 1)] * cf(p.koff + uint(i));
  planes[int(p.dst) + y * w + x] = acc;
}
#elif KERNEL == 4
// sift_blur_v: indices clamped to the column.
void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  int w = int(p.w), h = int(p.h);
  if (x >= w || y >= h) return;
  int half_len = int(p.klen / 2u);
  precise float acc = 0.0;
  for (int i = 0; i < int(p.klen); ++i)
    acc = acc + planes[int(p.src) + clamp(y + i - half_len, 0, h - 1) * w + x] * cf(p.koff + uint(i));
  planes[int(p.dst) + y * w + x] = acc;
}
#elif KERNEL == 5
// sift_dog: dog[s] = gauss[s + 1] - gauss[s].
void main() {
  uint w = oi(p.octave, OI_W), h = oi(p.octave, OI_H);
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y, s = gl_GlobalInvocationID.z;
  if (x >= w || y >= h || s >= 5u) return;
  uint i = y * w + x;
  precise float d = planes[oi(p.octave, OI_GAUSS + s + 1u) + i] - planes[oi(p.octave, OI_GAUSS + s) + i];
  planes[oi(p.octave, OI_DOG + s) + i] = d;
}
#elif KERNEL == 6
// sift_scan: the 27-sample extremum test; equal and NaN neighbours do not disqualify.
void main() {
  uint s = gl_GlobalInvocationID.z + 1u;
  if (s > 3u) return;
  int w = int(oi(p.octave, OI_W)), h = int(oi(p.octave, OI_H));
  if (h < 2 * IMAGE_BORDER || w < 2 * IMAGE_BORDER) return;
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  if (x < IMAGE_BORDER || x >= w - IMAGE_BORDER || y < IMAGE_BORDER || y >= h - IMAGE_BORDER) return;
  float val = at(oi(p.octave, OI_DOG + s), w, y, x);
  bool positive = val > 0.0;
  if (!positive && !(val < 0.0)) return;
  for (uint plane = s - 1u; plane <= s + 1u; ++plane) {
    uint base = oi(p.octave, OI_DOG + plane);
    for (int yy = y - 1; yy <= y + 1; ++yy) {
      for (int xx = x - 1; xx <= x + 1; ++xx) {
        float n = at(base, w, yy, xx);
        if (positive ? val < n : val > n) return;
      }
    }
  }
  uint idx = atomicAdd(counters[0], 1u);
  if (idx < p.cap) cands[idx] = uvec4(p.octave, s, uint(y), uint(x));
}
#elif KERNEL == 7
// sift_refine: interpolation, contrast and edge tests, then the orientation peaks.

struct Evaluation {
  float g1, g2, g3;
  float h11, h22, h33, h12, h13, h23;
  float os, ox, oy;
};

float dog_at(uint o, int s, int w, int x, int y) { return at(oi(o, OI_DOG + uint(s)), w, y, x); }

Evaluation evaluate(uint o, int s, int w, int x, int y) {
  Evaluation e;
  precise float v = dog_at(o, s, w, x, y);
  precise float pc = dog_at(o, s - 1, w, x, y), nc = dog_at(o, s + 1, w, x, y);
  precise float g1 = (nc - pc) / 2.0;
  precise float g2 = (dog_at(o, s, w, x, y + 1) - dog_at(o, s, w, x, y - 1)) / 2.0;
  precise float g3 = (dog_at(o, s, w, x + 1, y) - dog_at(o, s, w, x - 1, y)) / 2.0;
  precise float value2x = v + v;
  precise float h11 = (nc + pc) - value2x;
  precise float h22 = (dog_at(o, s, w, x, y - 1) + dog_at(o, s, w, x, y + 1)) - value2x;
  precise float h33 = (dog_at(o, s, w, x - 1, y) + dog_at(o, s, w, x + 1, y)) - value2x;
  precise float h12 = (((dog_at(o, s + 1, w, x, y + 1) - dog_at(o, s + 1, w, x, y - 1)) -
                        dog_at(o, s - 1, w, x, y + 1)) + dog_at(o, s - 1, w, x, y - 1)) / 4.0;
  precise float h13 = (((dog_at(o, s + 1, w, x + 1, y) - dog_at(o, s + 1, w, x - 1, y)) -
                        dog_at(o, s - 1, w, x + 1, y)) + dog_at(o, s - 1, w, x - 1, y)) / 4.0;
  precise float h23 = (((dog_at(o, s, w, x + 1, y + 1) - dog_at(o, s, w, x - 1, y + 1)) -
                        dog_at(o, s, w, x + 1, y - 1)) + dog_at(o, s, w, x - 1, y - 1)) / 4.0;
  precise float t1 = (h11 * h22) * h33;
  precise float t2 = (h11 * h23) * h23;
  precise float t3 = (h12 * h12) * h33;
  precise float t4 = ((h12 + h12) * h13) * h23;
  precise float t5 = (h13 * h13) * h22;
  precise float det = (((t1 - t2) - t3) + t4) - t5;
  precise float i11 = (h22 * h33 - h23 * h23) / det;
  precise float i12 = (h13 * h23 - h12 * h33) / det;
  precise float i13 = (h12 * h23 - h13 * h22) / det;
  precise float i22 = (h11 * h33 - h13 * h13) / det;
  precise float i23 = (h12 * h13 - h11 * h23) / det;
  precise float i33 = (h11 * h22 - h12 * h12) / det;
  precise float os = -((i11 * g1 + i12 * g2) + i13 * g3);
  precise float oy = -((i12 * g1 + i22 * g2) + i23 * g3);
  precise float ox = -((i13 * g1 + i23 * g2) + i33 * g3);
  e.g1 = g1; e.g2 = g2; e.g3 = g3;
  e.h11 = h11; e.h22 = h22; e.h33 = h33; e.h12 = h12; e.h13 = h13; e.h23 = h23;
  e.os = os; e.ox = ox; e.oy = oy;
  return e;
}

// (step, out of range): NaN gives no step; an infinite or huge step drops the candidate.
ivec2 round_step(float offset) {
  float r = round_away(offset);
  if (is_nan_f(r)) return ivec2(0, 0);
  if (!is_finite_f(r) || abs(r) >= 16777216.0) return ivec2(0, 1);
  return ivec2(int(r), 0);
}

void main() {
  uint i = linear_index();
  // The scans finished before this pass began (a barrier separates them), so counters[0] no longer
  // changes: a plain read serves, where an atomic one would make 64 K invocations contend for one
  // word.
  uint n = min(counters[0], p.count);
  if (i >= n) return;
  uvec4 c = cands[i];
  uint o = c.x;
  int w = int(oi(o, OI_W)), h = int(oi(o, OI_H));
  int s = int(c.y), y = int(c.z), x = int(c.w);

  Evaluation e;
  bool converged = false;
  for (int iteration = 0; iteration < 5; ++iteration) {
    e = evaluate(o, s, w, x, y);
    if (abs(e.os) < 0.5 && abs(e.ox) < 0.5 && abs(e.oy) < 0.5) {
      converged = true;
      break;
    }
    ivec2 sx = round_step(e.ox), sy = round_step(e.oy), ss = round_step(e.os);
    if (sx.y != 0 || sy.y != 0 || ss.y != 0) return;
    x += sx.x;
    y += sy.x;
    s += ss.x;
    if (s < 1 || s > 3 || x < IMAGE_BORDER || x >= w - IMAGE_BORDER || y < IMAGE_BORDER ||
        y >= h - IMAGE_BORDER)
      return;
  }
  if (!converged) return;

  precise float v = dog_at(o, s, w, x, y);
  precise float contrast = abs(v + ((e.g1 * e.os + e.g2 * e.oy) + e.g3 * e.ox) * 0.5);
  if (3.0 * contrast <= 0.04) return;
  precise float edet = e.h22 * e.h33 - e.h23 * e.h23;
  precise float tr = e.h33 + e.h22;
  precise float lhs = (tr * tr) * 10.0;
  precise float rhs = edet * 121.0;
  if (edet <= 0.0 || lhs > rhs) return;

  precise float octave_scale = ldexp(1.0, int(o));
  precise float kp_scale = (exp2((float(s) + e.os) / 3.0) * 0.8) * 2.0;
  precise float kp_x = octave_scale * (float(x) + e.ox);
  precise float kp_y = octave_scale * (float(y) + e.oy);
  precise float kp_size = octave_scale * kp_scale;

  // The orientation histogram on gauss[s].
  uint img = oi(o, OI_GAUSS + uint(s));
  int radius = f2i_sat(round_away(4.5 * kp_scale));
  precise float sigma = 1.5 * kp_scale;
  precise float grad_weight_scale = -1.0 / ((sigma + sigma) * sigma);
  float raw[40];
  for (int k = 0; k < 40; ++k) raw[k] = 0.0;
  for (int yp = -radius; yp <= radius; ++yp) {
    int sy = y + yp;
    if (!(sy > 0 && sy < h - 1)) continue;
    for (int xp = -radius; xp <= radius; ++xp) {
      int sx = x + xp;
      if (!(sx > 0 && sx < w - 1)) continue;
      precise float dx = at(img, w, sy, sx + 1) - at(img, w, sy, sx - 1);
      precise float dy = at(img, w, sy - 1, sx) - at(img, w, sy + 1, sx);
      precise float mag = sqrt(dy * dy + dx * dx);
      precise float weight = exp_f(float(xp * xp + yp * yp) * grad_weight_scale);
      precise float ori = atan2_f(dy, dx);
      int bin = f2i_sat(round_away(ori * 5.72957802));
      if (bin >= 36) bin -= 36;
      if (bin < 0) bin += 36;
      if (bin < 0 || bin > 35) bin = 0;
      precise float add = raw[bin + 2] + weight * mag;
      raw[bin + 2] = add;
    }
  }
  raw[0] = raw[36];
  raw[1] = raw[37];
  raw[38] = raw[2];
  raw[39] = raw[3];
  float hist[36];
  precise float max_value = 0.0;
  for (int k = 0; k < 36; ++k) {
    precise float smoothed = ((raw[k] + raw[k + 4]) * 0.0625 + (raw[k + 1] + raw[k + 3]) * 0.25) +
                             (raw[k + 2] * 6.0) * 0.0625;
    hist[k] = smoothed;
    max_value = k == 0 ? smoothed : max(max_value, smoothed);
  }
  precise float threshold = max_value * 0.8;
  for (int k = 0; k < 36; ++k) {
    int km = k == 0 ? 35 : k - 1;
    int kq = k == 35 ? 0 : k + 1;
    if (!(hist[k] > hist[km] && hist[k] > hist[kq] && hist[k] >= threshold)) continue;
    precise float pk = ((hist[km] - hist[kq]) / ((hist[km] - (hist[k] + hist[k])) + hist[kq])) * 0.5;
    precise float b = pk + float(k);
    if (b < 0.0) {
      b = b + 36.0;
    } else if (b >= 36.0) {
      b = b - 36.0;
    }
    precise float angle = b * -10.0 + 360.0;
    uint idx = atomicAdd(counters[1], 1u);
    if (idx < p.cap)
      kps[idx] = RawKeypoint(kp_x, kp_y, kp_size, angle, contrast, o, uint(s), c.y, c.z, c.w, uint(k), 0u);
  }
}
#elif KERNEL == 8
// sift_describe: the 4 x 4 x 8 descriptor of one host-sorted keypoint.

float grouped_sum_of_squares(float v[128]) {
  precise float total = 0.0;
  for (int g = 0; g < 128; g += 4) {
    precise float group = ((v[g] * v[g] + v[g + 1] * v[g + 1]) + v[g + 2] * v[g + 2]) + v[g + 3] * v[g + 3];
    total = total + group;
  }
  return total;
}

int hist_index(int row, int col, int ori) { return (row * HIST_SIDE + col) * 8 + ori; }

void main() {
  uint i = linear_index();
  if (i >= p.count) return;
  RawKeypoint kp = final_kps[i];
  uint o = kp.octave;
  int w = int(oi(o, OI_W)), h = int(oi(o, OI_H));
  uint img = oi(o, OI_GAUSS + kp.scale);
  precise float orientation = 360.0 - kp.angle;
  precise float f = ldexp(1.0, -int(o));
  precise float scale = kp.size * f;
  int x0 = int(f2u_clamped(round_away(kp.x * f), 1073741824u));
  int y0 = int(f2u_clamped(round_away(kp.y * f), 1073741824u));
  precise float hist_width = scale * 3.0;
  int radius = f2i_sat(round_away(((hist_width * 1.41421354) * 5.0) * 0.5));
  vec2 sc = sincos_f(orientation * 0.0174532924);
  precise float sin_ori_scaled = sc.x / hist_width;
  precise float cos_ori_scaled = sc.y / hist_width;

  float hist[288];
  for (int k = 0; k < 288; ++k) hist[k] = 0.0;
  for (int yw = -radius; yw <= radius; ++yw) {
    int sy = y0 + yw;
    if (!(sy > 0 && sy < h - 1)) continue;
    precise float fy = float(yw);
    for (int xw = -radius; xw <= radius; ++xw) {
      precise float fx = float(xw);
      precise float col_rotated = fx * cos_ori_scaled - fy * sin_ori_scaled;
      precise float row_rotated = fx * sin_ori_scaled + fy * cos_ori_scaled;
      precise float row_bin = row_rotated + 2.0;
      precise float col_bin = col_rotated + 2.0;
      int sx = x0 + xw;
      if (!(row_bin > -0.5 && row_bin < 4.5 && col_bin > -0.5 && col_bin < 4.5 && sx > 0 && sx < w - 1)) continue;
      precise float dx = at(img, w, sy, sx + 1) - at(img, w, sy, sx - 1);
      precise float dy = at(img, w, sy - 1, sx) - at(img, w, sy + 1, sx);
      precise float weight = exp_f((col_rotated * col_rotated + row_rotated * row_rotated) * -0.125);
      precise float deg = atan2_f(dy, dx) * 57.2957795 + 360.0;
      if (!(deg < 360.0)) deg = deg - 360.0;
      precise float ori = deg - orientation;
      precise float mag = weight * sqrt(dy * dy + dx * dx);

      precise float rb = row_bin - 0.5, cb = col_bin - 0.5, ob = ori * 0.0222222228;
      precise float rf = floor(rb), cfl = floor(cb);
      precise float of = floor(ob);
      precise float row_frac = rb - rf, col_frac = cb - cfl, ori_frac = ob - of;
      precise float c1 = mag * row_frac, c0 = mag - c1;
      precise float c11 = c1 * col_frac, c10 = c1 - c11;
      precise float c01 = c0 * col_frac, c00 = c0 - c01;
      precise float c111 = c11 * ori_frac, c110 = c11 - c111;
      precise float c101 = c10 * ori_frac, c100 = c10 - c101;
      precise float c011 = c01 * ori_frac, c010 = c01 - c011;
      precise float c001 = c00 * ori_frac, c000 = c00 - c001;
      int r1 = int(f2u_clamped(rf + 1.0, 5u)), q1 = int(f2u_clamped(cfl + 1.0, 5u));
      int r2 = int(f2u_clamped(rf + 2.0, 5u)), q2 = int(f2u_clamped(cfl + 2.0, 5u));
      if (of < 0.0) {
        of = of + 8.0;
      } else if (of >= 8.0) {
        of = of - 8.0;
      }
      int o0 = int(f2u_clamped(of, 7u));
      int o1 = o0 + 1 > 7 ? 0 : o0 + 1;
      precise float a;
      a = hist[hist_index(r1, q1, o0)] + c000; hist[hist_index(r1, q1, o0)] = a;
      a = hist[hist_index(r1, q1, o1)] + c001; hist[hist_index(r1, q1, o1)] = a;
      a = hist[hist_index(r1, q2, o0)] + c010; hist[hist_index(r1, q2, o0)] = a;
      a = hist[hist_index(r1, q2, o1)] + c011; hist[hist_index(r1, q2, o1)] = a;
      a = hist[hist_index(r2, q1, o0)] + c100; hist[hist_index(r2, q1, o0)] = a;
      a = hist[hist_index(r2, q1, o1)] + c101; hist[hist_index(r2, q1, o1)] = a;
      a = hist[hist_index(r2, q2, o0)] + c110; hist[hist_index(r2, q2, o0)] = a;
      a = hist[hist_index(r2, q2, o1)] + c111; hist[hist_index(r2, q2, o1)] = a;
    }
  }
  float v[128];
  for (int row = 1; row <= 4; ++row)
    for (int col = 1; col <= 4; ++col)
      for (int ori = 0; ori < 8; ++ori) v[(row - 1) * 32 + (col - 1) * 8 + ori] = hist[hist_index(row, col, ori)];
  precise float l2_uncapped = sqrt(grouped_sum_of_squares(v));
  precise float component_cap = l2_uncapped * 0.2;
  for (int k = 0; k < 128; ++k) v[k] = v[k] < component_cap ? v[k] : component_cap;
  precise float l2_capped = sqrt(grouped_sum_of_squares(v));
  precise float l2_normalizer = 512.0 / max(l2_capped, 1.1920929e-07);
  for (int k = 0; k < 32; ++k) {
    uint word = 0u;
    for (int b = 0; b < 4; ++b) {
      precise float scaled = v[4 * k + b] * l2_normalizer;
      int q = f2i_sat(round_away(scaled));
      uint byte_value = q > 255 ? 255u : uint(q) & 255u;
      word |= byte_value << (8u * uint(b));
    }
    desc[32u * i + uint(k)] = word;
  }
}
#elif KERNEL == 9
// sift_probe_helpers: for input pair i (bit patterns of x and y in input_words[2i], [2i + 1])
// writes exp_f(x), atan2_f(y, x), sincos_f(x), round_away(x), f2i_sat(x) and
// f2u_clamped(x, 1000) to planes[8i ...].
void main() {
  uint i = linear_index();
  if (i >= p.count) return;
  float x = uintBitsToFloat(input_words[2u * i]);
  float y = uintBitsToFloat(input_words[2u * i + 1u]);
  vec2 sc = sincos_f(x);
  planes[8u * i] = exp_f(x);
  planes[8u * i + 1u] = atan2_f(y, x);
  planes[8u * i + 2u] = sc.x;
  planes[8u * i + 3u] = sc.y;
  planes[8u * i + 4u] = round_away(x);
  planes[8u * i + 5u] = float(f2i_sat(x));
  planes[8u * i + 6u] = float(f2u_clamped(x, 1000u));
  planes[8u * i + 7u] = 0.0;
}
#endif
