from unittest import TestCase

from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks


class TestModelBenchmarks(TestCase):
    def test_repr_and_str_calls(self):
        values = {
            "batch_size": 1,
            "batch_inf_time": 33.687615394592285,
            "batch_inf_time_variance": 24.89509298527537,
            "model_memory_used": None,
            "throughput": 29.684499430628303,
            "sample_inf_time": 33.687615394592285,
        }
        record = ModelBenchmarks(**values)
        for field, value in values.items():
            self.assertEqual(getattr(record, field), value)
        text = str(record)
        print(text)
        self.assertTrue('"29.68 fps",' in text)
        self.assertTrue('"33.69 ms",' in text)
        self.assertTrue("batch_size" in text)
        self.assertEqual(repr(record), text)

    def test_every_figure_is_printed_with_its_unit(self):
        record = ModelBenchmarks(
            batch_inf_time=2.5, throughput=400.0, model_memory_used=12.5, total_memory_size=1024.0, batch_size=1
        )
        text = str(record)
        for printed in ('"2.50 ms"', '"400.00 fps"', '"12.50 mb"', '"1024.00 mb"', '"batch_size": 1'):
            self.assertIn(printed, text)

    def test_a_figure_not_given_is_none(self):
        # A record says nothing of what was not measured: every figure left out reads None, but the version of
        # runara that made the record.
        record = ModelBenchmarks()
        left_out = {field: value for field, value in record.dict().items() if field != "runara_version"}
        self.assertEqual(left_out, dict.fromkeys(left_out))
        self.assertTrue(record.runara_version)
