"""quorvane: peptide mass spectrometry.

This distribution carries the compiled kernels (``quorvane.vantix``) and small stand-ins for
the sibling modules of the wider library that the kernels import (``const``, ``mass``,
``dtypes``).
"""
