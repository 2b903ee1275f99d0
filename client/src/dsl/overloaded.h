// The usual visitor of lambdas for std::visit:
//   std::visit(Overloaded{[](const A&) {...}, [](const auto&) {...}}, v);
#pragma once

namespace tavlo {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace tavlo
