// The host's trigonometric functions, logarithm and power, reached through
// the run-time layer so that every build calls them the same way.
#pragma once

double CrtSin(double x);
double CrtCos(double x);
double CrtTan(double x);
double CrtLog(double x);
double CrtPow(double x, double y);
