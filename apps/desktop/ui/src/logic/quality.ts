// Video quality numbers as send_control "quality" takes them.
export const QualityPreset = { Balanced: 0, Speed: 1, Quality: 2 } as const;
export type QualityPreset = (typeof QualityPreset)[keyof typeof QualityPreset];

export const qualityChoices: { value: QualityPreset; label: string }[] = [
  { value: QualityPreset.Speed, label: 'Speed' },
  { value: QualityPreset.Balanced, label: 'Balanced' },
  { value: QualityPreset.Quality, label: 'Best quality' },
];
