#pragma once

// The product's web address, at the end of the banner and of the install and
// update hints.
inline constexpr const char kProductWebAddress[] = "https://quorvex.example/";
