"""..."""
CHECKS = []
