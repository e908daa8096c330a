// The trigonometric functions, logarithm and power of the run-time layer,
// computed there rather than by the host's library so that every build gives
// the same bits.
#pragma once

double CrtSin(double x);
double CrtCos(double x);
double CrtTan(double x);
double CrtLog(double x);
double CrtPow(double x, double y);
