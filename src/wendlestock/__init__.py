"""Wendlestock: COBOL source analysis."""
