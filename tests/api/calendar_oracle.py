# Prints calendar cases from Python's datetime, one a line:
# FILETIME year month day-of-week day hour minute second milliseconds.
# The first instant of every month's first day and the last of its last
# day from 1601 to 9999, then seeded random instants.
import calendar
import datetime
import random
import sys

EPOCH = datetime.datetime(1601, 1, 1)
lines = []


def line(moment):
    ticks = (moment - EPOCH) // datetime.timedelta(microseconds=1) * 10
    lines.append(f"{ticks} {moment.year} {moment.month} {(moment.weekday() + 1) % 7} {moment.day} "
                 f"{moment.hour} {moment.minute} {moment.second} {moment.microsecond // 1000}\n")


for year in range(1601, 10000):
    for month in range(1, 13):
        last = calendar.monthrange(year, month)[1]
        line(datetime.datetime(year, month, 1))
        line(datetime.datetime(year, month, last, 23, 59, 59, 999000))

rng = random.Random(47)
span = (datetime.datetime(9999, 12, 31, 23, 59, 59) - EPOCH) // datetime.timedelta(milliseconds=1)
for _ in range(20000):
    line(EPOCH + datetime.timedelta(milliseconds=rng.randrange(span)))

sys.stdout.write(''.join(lines))
