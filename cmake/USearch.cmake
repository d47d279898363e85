# USearch and NumKong: filled in below.
