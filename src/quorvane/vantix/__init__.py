"""Compiled kernels of quorvane, one extension module each.

Import them by name, for example ``from quorvane.vantix.member_mask import member_mask``.
"""
