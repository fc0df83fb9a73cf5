"""Every check of every operator's entry with the case that breaks it alone, a table a family (attention.py,
linear.py, ...), and the runner of those cases (calls.py); test_entry_checks.py walks them."""
