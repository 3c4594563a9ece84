#pragma once
// The refinement's first step, written once over a lane type: the gradient, Hessian and offset
// -H^-1 g of a stencil of difference samples, and the test that drops a candidate where it stands.
// The refinement (extrema.cpp, one float or four SSE lanes) and the scan's vector levels
// (kernels_impl.hpp, 1, 8 or 16 lanes) instantiate the same code, so a scan's early verdict and the
// refinement's cannot drift apart.
//
// A lane type V provides `T` and the element-wise add, sub, mul, div, neg, abs and set1, and
// unrefinable_mask(os, ox, oy, contrast, limit) with bit l set when lane l is dropped. Every lane
// performs the float expression's operations in its order (IEEE arithmetic one operation at a
// time, no contraction: -ffp-contract=off on the library), so a lane's result is bit for bit the
// float result on every level.
//
// Templates only, nothing else that generates code: the level translation units are built with
// their own -m flags, and each instantiates these with lane types of its own anonymous namespace,
// so no copy compiled for one level can be merged into another.

#include <cstdint>

#include "sift_simd/pipeline/kernels.hpp"

namespace sift_simd::pipeline {

// The difference samples one evaluation reads around (x, y): the centre and the four direct
// neighbours on the previous (P) and next (N) difference plane, the centre and all eight
// neighbours on the current one (C). "Up" is row y - 1.
// clang-format off
enum StencilSample : int {
  kP, kPUp, kPDown, kPLeft, kPRight,
  kN, kNUp, kNDown, kNLeft, kNRight,
  kC, kCUp, kCDown, kCLeft, kCRight, kCUpLeft, kCUpRight, kCDownLeft, kCDownRight,
  kStencilSize,
};
// clang-format on

// Both hold V::T members; templates over the lane type rather than over V::T, which would drop
// the vector types' attributes.
template <class V>
struct Stencil {
  typename V::T at[kStencilSize];
};

template <class V>
struct EvaluationOf {
  typename V::T g1, g2, g3;
  typename V::T h11, h22, h33, h12, h13, h23;
  typename V::T os, ox, oy;
};

// Gradient, Hessian and the offset -H^-1 g of one stencil per lane.
template <class V>
[[gnu::always_inline]] inline EvaluationOf<V> solve_step(const Stencil<V>& d) {
  using T = typename V::T;
  EvaluationOf<V> e;
  const T* a = d.at;
  const T half = V::set1(0.5f), quarter = V::set1(0.25f);
  e.g1 = V::mul(V::sub(a[kN], a[kP]), half);
  e.g2 = V::mul(V::sub(a[kCDown], a[kCUp]), half);
  e.g3 = V::mul(V::sub(a[kCRight], a[kCLeft]), half);
  const T value2x = V::add(a[kC], a[kC]);
  e.h11 = V::sub(V::add(a[kN], a[kP]), value2x);
  e.h22 = V::sub(V::add(a[kCUp], a[kCDown]), value2x);
  e.h33 = V::sub(V::add(a[kCLeft], a[kCRight]), value2x);
  e.h12 = V::mul(V::add(V::sub(V::sub(a[kNDown], a[kNUp]), a[kPDown]), a[kPUp]), quarter);
  e.h13 = V::mul(V::add(V::sub(V::sub(a[kNRight], a[kNLeft]), a[kPRight]), a[kPLeft]), quarter);
  e.h23 = V::mul(V::add(V::sub(V::sub(a[kCDownRight], a[kCDownLeft]), a[kCUpRight]), a[kCUpLeft]), quarter);

  const T t1 = V::mul(V::mul(e.h11, e.h22), e.h33);
  const T t2 = V::mul(V::mul(e.h11, e.h23), e.h23);
  const T t3 = V::mul(V::mul(e.h12, e.h12), e.h33);
  const T t4 = V::mul(V::mul(V::add(e.h12, e.h12), e.h13), e.h23);
  const T t5 = V::mul(V::mul(e.h13, e.h13), e.h22);
  const T det = V::sub(V::add(V::sub(V::sub(t1, t2), t3), t4), t5);
  // A zero determinant is not tested: the infinities or NaN it gives fail the convergence test.
  const T i11 = V::div(V::sub(V::mul(e.h22, e.h33), V::mul(e.h23, e.h23)), det);
  const T i12 = V::div(V::sub(V::mul(e.h13, e.h23), V::mul(e.h12, e.h33)), det);
  const T i13 = V::div(V::sub(V::mul(e.h12, e.h23), V::mul(e.h13, e.h22)), det);
  const T i22 = V::div(V::sub(V::mul(e.h11, e.h33), V::mul(e.h13, e.h13)), det);
  const T i23 = V::div(V::sub(V::mul(e.h12, e.h13), V::mul(e.h11, e.h23)), det);
  const T i33 = V::div(V::sub(V::mul(e.h11, e.h22), V::mul(e.h12, e.h12)), det);
  e.os = V::neg(V::add(V::add(V::mul(i11, e.g1), V::mul(i12, e.g2)), V::mul(i13, e.g3)));
  e.oy = V::neg(V::add(V::add(V::mul(i12, e.g1), V::mul(i22, e.g2)), V::mul(i23, e.g3)));
  e.ox = V::neg(V::add(V::add(V::mul(i13, e.g1), V::mul(i23, e.g2)), V::mul(i33, e.g3)));
  return e;
}

// |value + (g . offset) / 2|: the contrast of the interpolated extremum, `value` being the
// difference sample where the evaluation was made.
template <class V>
[[gnu::always_inline]] inline typename V::T step_contrast(const EvaluationOf<V>& e, typename V::T value) {
  const typename V::T dot = V::add(V::add(V::mul(e.g1, e.os), V::mul(e.g2, e.oy)), V::mul(e.g3, e.ox));
  return V::abs(V::add(value, V::mul(dot, V::set1(0.5f))));
}

// The lanes the refinement drops at their first evaluation: offsets all NaN, as on every plateau
// (they neither converge nor move, a NaN offset giving a step of 0), or converged where they stand
// (every offset below one half) with 3 contrast <= kRefineContrastLimit.
template <class V>
[[gnu::always_inline]] inline std::uint32_t dropped_at_once(const EvaluationOf<V>& e, typename V::T value) {
  return V::unrefinable_mask(e.os, e.ox, e.oy, step_contrast<V>(e, value), kRefineContrastLimit);
}

}  // namespace sift_simd::pipeline
