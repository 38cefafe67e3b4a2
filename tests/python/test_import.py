import quillmar_c2pa._native as native


def test_module_loads():
    assert native.__name__ == "quillmar_c2pa._native"
    assert isinstance(native.__all__, list)
